"""tessal.compile against the tessalc binary, and the result's records and arrays."""

import gc
import os

import numpy as np
import pytest

import tessal
from documents import lowered_exchange_json, schedule_json, tessalc_document, tile_program_json


def mixed_graph():
    """Every builder, outputs of several kinds and two exchange phases."""
    g = tessal.Graph()
    x = g.input("x", [32, 64])
    wq = g.weight("wq", [64, 64])
    q = g.matmul("q", x, wq)
    scores = g.matmul("scores", q, g.transpose("q_t", q, [1, 0]))
    probabilities = g.softmax("probabilities", scores, axis=1)
    norm = g.layer_norm("norm", x, epsilon=1e-3)
    up = g.matmul("up", norm, g.weight("w_up", [64, 512]))
    activation = g.gelu("activation", up)
    product = g.op("product", tessal.OpKind.Mul(), [activation, up], [32, 512])
    flat = g.op("flat", tessal.OpKind.Reshape([16384]), [product], [16384])
    g.mark_output(flat)
    g.mark_output(g.add("doubled", q, q))
    g.mark_output(probabilities)
    return g


CASES = {
    "mixed graph on 48 tiles": (mixed_graph, dict(tile_count=48, data_limit=0xD0000)),
    "default encoder": (tessal.encoder_graph, {}),
    "two small layers on 20 tiles": (
        lambda: tessal.encoder_graph(sequence=16, hidden=32, heads=2, feed_forward=64, layers=2),
        dict(tile_count=20, exchange_base=0x50100, data_base=0x60000)),
}


@pytest.fixture(scope="module", params=list(CASES), ids=list(CASES))
def compiled(request, tmp_path_factory, tessalc):
    """The Python result and tessalc's document for the same graph file and options."""
    make_graph, options = CASES[request.param]
    graph = make_graph()
    document, commands = tessalc_document(tessalc, tmp_path_factory.mktemp("tessalc"), graph, **options)
    return tessal.compile(graph, **options), document, commands


def test_records_equal_tessalc_document(compiled):
    result, document, _ = compiled
    assert schedule_json(result.schedule) == document["schedule"]
    assert [lowered_exchange_json(phase) for phase in result.lowered_exchanges] == document["lowered_exchanges"]
    assert [tile_program_json(program) for program in result.tile_programs] == document["tile_programs"]


def test_arrays_agree_with_document(compiled):
    result, document, commands = compiled
    schedule = document["schedule"]

    allocations = result.allocations
    expected = schedule["allocations"]
    assert len(allocations) == len(expected)
    for field in ("tensor", "tile", "address", "size", "live_from", "live_until"):
        assert allocations[field].tolist() == [entry[field] for entry in expected], field
    assert allocations["kind"].tolist() == [
        tessal.AllocationKind.HOME if entry["kind"]["kind"] == "Home" else tessal.AllocationKind.EXCHANGE_STAGING
        for entry in expected]
    assert allocations["phase"].tolist() == [entry["kind"].get("phase", 0) for entry in expected]

    peaks = np.zeros(schedule["tile_count"], dtype=np.uint32)
    for tile, peak in schedule["peak_sram"].items():
        peaks[int(tile)] = peak
    np.testing.assert_array_equal(result.peaks, peaks)

    assert len(document["tile_commands"]) == result.tile_count
    for tile, words in enumerate(document["tile_commands"]):
        array = result.commands(tile)
        assert array.dtype == np.uint32 and array.shape == (len(words), 8)
        assert array.tolist() == words
        with open(os.path.join(commands, f"tile-{tile}.bin"), "rb") as file:
            assert result.command_bytes(tile) == file.read()


def test_lowering_the_schedule_again_gives_the_same_result(compiled):
    result, _, _ = compiled
    lowered = tessal.lower_schedule(result.schedule)
    assert lowered == result
    assert lowered.graph is None and lowered.options is None
    assert lowered.schedule == result.schedule
    assert lowered.tile_programs == result.tile_programs


def test_encoder_records_read_in_place():
    result = tessal.compile(tessal.encoder_graph())
    schedule = result.schedule
    assert [phase.kind for phase in schedule.phases] == ["Compute"] * 7 + ["Exchange"] + ["Compute"] * 4 + [
        "Exchange"] + ["Compute"] * 4
    exchange = schedule.phases[7].exchange
    assert schedule.phases[7].compute is None
    assert repr(exchange.transfers[0]) == "Transfer { tensor: TensorId(13), bytes: 1024, source_tile: 0, destination_tile: 4 }"
    assert [t.destination_tile for t in exchange.transfers] == [4, 5, 6, 7]
    ffn_up = schedule.phases[13].compute
    assert ffn_up.op == tessal.OpId(11)
    assert [c.specialization.role for c in ffn_up.commands] == ["body"] * 31 + ["tail"]
    assert schedule.layouts[13].tiles == [0, 1, 2, 3] and schedule.layouts[13].sharding == tessal.Sharding.Rows
    staging = [a for a in schedule.allocations if not a.kind.is_home]
    assert len(staging) == 28 and {a.kind.staging.phase for a in staging} == {7, 12}
    assert schedule.peak_sram[0] == (0x58000 - 0x50000) + 9 * 1024 and len(schedule.peak_sram) == 64
    assert [phase.phase for phase in result.lowered_exchanges] == [7, 12]
    steps = result.tile_programs[0].steps
    assert steps[0].kind == "Compute" and steps[0].exchange is None
    assert steps[0].compute.specialization.operation == "layer_norm"
    assert result.commands(0)[-1].tolist() == [255, 0, 0, 0, 0, 0, 0, 0]


def test_lists_behave_as_read_only_sequences():
    result = tessal.compile(tessal.encoder_graph())
    allocations = result.schedule.allocations
    assert len(allocations) == 388
    assert allocations[-1] == allocations[387] and allocations[-388] == allocations[0]
    assert allocations[10:13] == [allocations[10], allocations[11], allocations[12]]
    assert allocations[::-100] == [allocations[387], allocations[287], allocations[187], allocations[87]]
    assert list(allocations)[5] == allocations[5]
    for index in (388, -389):
        with pytest.raises(IndexError):
            allocations[index]
    with pytest.raises(TypeError):
        allocations["0"]
    assert repr(allocations) == "<tessal.AllocationList, 388 entries>"
    assert allocations.debug_text().startswith("[Allocation { tensor: TensorId(0), tile: 0, address: 360448")
    assert repr(allocations[:2]).startswith("[Allocation { tensor: TensorId(0), tile: 0, address: 360448")
    assert not hasattr(allocations, "append")
    with pytest.raises(AttributeError):
        allocations[0].size = 4


def test_records_keep_the_result_alive():
    result = tessal.compile(tessal.encoder_graph())
    phases = result.schedule.phases
    step = result.tile_programs[3].steps[-1]
    words = result.commands(3)
    expected = (phases[12].debug_text(), step.debug_text(), words.tolist())
    del result
    gc.collect()
    assert (phases[12].debug_text(), step.debug_text(), words.tolist()) == expected


def test_arrays_are_read_only_and_commands_not_copied():
    result = tessal.compile(tessal.encoder_graph())
    for array in (result.allocations, result.commands(5)):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 0
    assert result.allocations is result.allocations
    assert np.shares_memory(result.commands(5), result.commands(5))
    assert result.peaks.shape == (64,)


@pytest.mark.parametrize("tile, error", [(64, IndexError), (65535, IndexError), (-1, ValueError), (1.0, TypeError),
                                         ("0", TypeError)])
def test_tile_arguments_are_checked(tile, error):
    result = tessal.compile(tessal.encoder_graph())
    with pytest.raises(error):
        result.commands(tile)
    with pytest.raises(error):
        result.command_bytes(tile)


def test_peaks_are_zero_on_tiles_without_allocations():
    g = tessal.Graph()
    x = g.input("x", [4, 4])
    g.mark_output(g.gelu("y", x))
    result = tessal.compile(g, tile_count=3)
    assert result.peaks.tolist() == [result.schedule.peak_sram[0], 0, 0]


def test_compiling_twice_gives_equal_results():
    graph = mixed_graph()
    first = tessal.compile(graph, tile_count=48, data_limit=0xD0000)
    assert first == tessal.compile(graph, tile_count=48, data_limit=0xD0000)
    assert first != tessal.compile(graph, tile_count=47, data_limit=0xD0000)


def test_observer_sees_every_stage_in_order():
    seen = []

    class Observer:
        def stage_started(self, stage):
            seen.append(("started", stage))

        def stage_finished(self, stage):
            seen.append(("finished", stage))

    result = tessal.compile(tessal.encoder_graph(), observer=Observer())
    stages = ["compile", "lower_exchanges", "lower_tile_programs", "tile_commands"]
    assert seen == [(event, stage) for stage in stages for event in ("started", "finished")]
    assert list(result.stage_times) == stages and all(seconds >= 0 for seconds in result.stage_times.values())
    assert list(tessal.lower_schedule(result.schedule).stage_times) == stages[1:]
