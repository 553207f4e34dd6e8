"""A process whose daemon threads are inside the package's calls as the
interpreter finalises exits normally: no call takes the GIL back from a
destructor or while the interpreter is going away."""

import subprocess

# Daemon threads that are always inside a call that runs without the GIL,
# one of them telling an observer at every stage; the main thread returns as
# soon as the first stage has started.
CHILD = """
import threading
import tessal

graph = tessal.encoder_graph(sequence=128, hidden=768, heads=12, feed_forward=3072)
text = graph.to_json()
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
]
for call in calls:
    threading.Thread(target=forever, args=(call,), daemon=True).start()
started.wait()
"""

RUNS = 6


def test_exit_with_daemon_threads_inside_calls():
    outcomes = []
    for _ in range(RUNS):
        process = subprocess.run(["/usr/bin/python3", "-c", CHILD], capture_output=True, text=True, timeout=120)
        outcomes.append((process.returncode, process.stderr))
    assert outcomes == [(0, "")] * RUNS
