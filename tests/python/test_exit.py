"""A process whose daemon threads are inside the package's calls as the
interpreter finalises exits normally: no call takes the GIL back from a
destructor or while the interpreter is going away."""

import subprocess

# Daemon threads that are always inside a call that runs without the GIL,
# one of them telling an observer at every stage; the main thread returns as
# soon as the first stage has started.
CHILD = """
import threading
import numpy
import tessal

config = dict(sequence=128, hidden=768, heads=12, feed_forward=3072)
graph = tessal.encoder_graph(**config)
text = graph.to_json()
weights = tessal.encoder_weights(**config)
x = numpy.ones((128, 768), dtype=numpy.float32)
started = threading.Event()


class Observer:
    def stage_started(self, stage):
        started.set()

    def stage_finished(self, stage):
        pass


def forever(call):
    while True:
        call()


calls = [
    lambda: tessal.compile(graph, tile_count=1472, observer=Observer()),
    lambda: tessal.compile(graph, tile_count=1472),
    lambda: tessal.Graph.from_json(text),
    lambda: tessal.evaluate(graph, {"input": x}, weights),
    lambda: tessal.encoder_weights(**config),
]
for call in calls:
    threading.Thread(target=forever, args=(call,), daemon=True).start()
started.wait()
"""

RUNS = 10


def test_exit_with_daemon_threads_inside_calls():
    outcomes = []
    for _ in range(RUNS):
        process = subprocess.run(["/usr/bin/python3", "-c", CHILD], capture_output=True, text=True, timeout=120)
        outcomes.append((process.returncode, process.stderr))
    assert outcomes == [(0, "")] * RUNS
