"""Long calls release the GIL: Python code runs while they are in flight.

Forced switches are turned off here, so a thread keeps the GIL until it lets
it go itself: had a call kept the GIL, the main thread could not take a single
turn while the call runs. The main thread lets the GIL go at every turn.
"""

import functools
import sys
import threading
import time

import numpy as np
import pytest

import tessal

# One BERT-base sized layer on the whole board: each stage takes milliseconds.
LAYER = dict(sequence=128, hidden=768, heads=12, feed_forward=3072)


@pytest.fixture(autouse=True)
def no_forced_switches():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(previous)


class Progress:
    """The main thread's turns, read as the pipeline's stages start and end."""

    def __init__(self):
        self.turns = 0
        self.in_flight = threading.Event()
        self.done = threading.Event()
        self.at_stage_start = {}
        self.at_stage_end = {}

    def stage_started(self, stage):
        self.at_stage_start[stage] = self.turns
        self.in_flight.set()

    def stage_finished(self, stage):
        self.at_stage_end[stage] = self.turns

    def keep_turning(self, turn=lambda: None):
        """Takes turns until the work is done, letting the GIL go in between.

        The turns follow one another without a pause, so that even a stage of
        a millisecond on a busy machine sees some: a call that kept the GIL
        would still see none.
        """
        while not self.done.is_set():
            turn()
            self.turns += 1
            time.sleep(0)


def tried_again_on_a_busy_machine(test):
    """Runs a test up to five times until it passes.

    On a loaded machine the scheduler may leave the main thread without a
    time slice for the few milliseconds a call takes, so one attempt can see
    no turn although the GIL was free; a call that keeps the GIL fails every
    attempt.
    """

    @functools.wraps(test)
    def attempts(*args, **kwargs):
        for _ in range(4):
            try:
                return test(*args, **kwargs)
            except AssertionError:
                pass
        return test(*args, **kwargs)

    return attempts


def run_in_thread(work, progress):
    outcome = {}

    def run():
        try:
            outcome["value"] = work()
        finally:
            progress.done.set()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


@tried_again_on_a_busy_machine
def test_main_thread_runs_while_a_compile_is_in_flight():
    graph = tessal.encoder_graph(**LAYER)
    progress = Progress()
    thread, outcome = run_in_thread(lambda: tessal.compile(graph, tile_count=1472, observer=progress), progress)
    progress.keep_turning()
    thread.join()
    assert outcome["value"].tile_count == 1472
    assert progress.at_stage_end["tile_commands"] > progress.at_stage_start["compile"]


@tried_again_on_a_busy_machine
def test_main_thread_builds_a_graph_while_a_compile_is_in_flight():
    # The compile works on its own copy of the graph, so the caller may go on building it.
    graph = tessal.encoder_graph(**LAYER)
    expected = tessal.compile(graph, tile_count=1472)
    progress = Progress()
    thread, outcome = run_in_thread(lambda: tessal.compile(graph, tile_count=1472, observer=progress), progress)
    progress.keep_turning(lambda: graph.input(f"extra_{progress.turns}", [1]))
    thread.join()
    assert outcome["value"] == expected
    assert len(graph.tensors) == 22 + progress.turns
    assert progress.at_stage_end["tile_commands"] > progress.at_stage_start["compile"]


@tried_again_on_a_busy_machine
def test_reference_evaluation_runs_without_the_gil():
    config = tessal.EncoderConfig(**LAYER)
    weights = tessal.EncoderWeights.deterministic(config)
    x = np.linspace(-1, 1, config.sequence * config.hidden, dtype=np.float32).reshape(config.sequence,
                                                                                     config.hidden)
    progress = Progress()
    turns = {}

    def evaluate():
        turns["before"] = progress.turns
        output = tessal.encoder_reference(x, config, weights)
        turns["after"] = progress.turns
        return output

    thread, outcome = run_in_thread(evaluate, progress)
    progress.keep_turning()
    thread.join()
    assert outcome["value"].shape == (128, 768)
    assert turns["after"] > turns["before"]


@tried_again_on_a_busy_machine
def test_graph_evaluation_runs_without_the_gil():
    graph = tessal.encoder_graph(**LAYER)
    weights = tessal.encoder_weights(**LAYER)
    x = np.linspace(-1, 1, LAYER["sequence"] * LAYER["hidden"], dtype=np.float32).reshape(LAYER["sequence"], -1)
    progress = Progress()
    turns = {}

    def evaluate():
        turns["before"] = progress.turns
        outputs = tessal.evaluate(graph, {"input": x}, weights)
        turns["after"] = progress.turns
        return outputs

    thread, outcome = run_in_thread(evaluate, progress)
    progress.keep_turning()
    thread.join()
    assert outcome["value"]["ffn_residual"].shape == (128, 768)
    assert turns["after"] > turns["before"]


@tried_again_on_a_busy_machine
def test_json_reading_runs_without_the_gil(tmp_path):
    result = tessal.compile(tessal.encoder_graph(**LAYER), tile_count=1472)
    result.write_json(tmp_path / "layer.json")
    text = (tmp_path / "layer.json").read_bytes()
    progress = Progress()
    turns = {}

    def read():
        turns["before"] = progress.turns
        schedule = tessal.Schedule.from_json(text)
        turns["after"] = progress.turns
        return schedule

    thread, outcome = run_in_thread(read, progress)
    progress.keep_turning()
    thread.join()
    assert outcome["value"] == result.schedule
    assert turns["after"] > turns["before"]


def turns_during(call):
    """Runs call() in a thread; its value and the main thread's turns while it ran."""
    progress = Progress()
    turns = {}

    def work():
        turns["before"] = progress.turns
        value = call()
        turns["after"] = progress.turns
        return value

    thread, outcome = run_in_thread(work, progress)
    progress.keep_turning()
    thread.join()
    return outcome["value"], turns["after"] - turns["before"]


@tried_again_on_a_busy_machine
def test_memory_diagnosis_runs_without_the_gil():
    # Twelve layers, so that the search for a limit that fits compiles a large graph many times.
    graph = tessal.encoder_graph(**LAYER, layers=12)
    diagnosis, turns = turns_during(lambda: tessal.diagnose_memory(graph, tile_count=1472, data_limit=0x5A000))
    assert diagnosis.window == tessal.MemoryWindow.Home
    assert turns > 0


@tried_again_on_a_busy_machine
def test_report_runs_without_the_gil():
    result = tessal.compile(tessal.encoder_graph(**LAYER), tile_count=1472)
    page, turns = turns_during(result.report_html)
    assert page.startswith("<!DOCTYPE html>")
    assert turns > 0


def test_concurrent_compiles_agree():
    graph = tessal.encoder_graph(sequence=64, hidden=256, heads=4, feed_forward=1024, layers=2)
    results = [None] * 4

    def work(index):
        results[index] = tessal.compile(graph, tile_count=512)

    threads = [threading.Thread(target=work, args=(index,)) for index in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result == results[0] for result in results)
