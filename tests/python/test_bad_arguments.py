"""No call of the package ends the interpreter, whatever it is given.

Every public function and method is called with awkward values in each
argument position, in a child interpreter: each call may raise, but the child
must get to its end. A crash (a signal, an abort) shows as its exit status.
"""

import os
import subprocess
import sys
import textwrap

import tessal

SWEEP = textwrap.dedent(r"""
    import itertools
    import numpy as np
    import tessal

    AWKWARD = [None, -1, 2**16, 2**32, 2**64, 2**200, 1.5, float("nan"), "x", b"x", [], [-1], [2**64],
               [[1]], (), {}, object(), np.int64(-3), np.array([2**62, 16]), np.zeros((0, 0), np.float32),
               tessal.TensorId(10**6), tessal.OpId(3), tessal.OpKind.Gelu()]

    g = tessal.encoder_graph()
    result = tessal.compile(g)
    weights = tessal.EncoderWeights.deterministic(tessal.EncoderConfig(sequence=4, hidden=8, heads=2,
                                                                       feed_forward=16))
    targets = [tessal, g, result, result.schedule, result.schedule.phases[7], result.lowered_exchanges[0].epochs[0],
               result.schedule.allocations, weights, tessal.OpKind, tessal.EncoderWeights]
    calls = 0
    for owner in targets:
        for name in dir(owner):
            if name.startswith("_") and name != "__getitem__":
                continue
            member = getattr(owner, name)
            if not callable(member) or (owner is tessal and isinstance(member, type)):
                continue
            # Each value in each position, the other positions holding a plausible name or index.
            for fill, arity in itertools.product(("n", 0), range(4)):
                for position, value in itertools.product(range(arity), AWKWARD):
                    arguments = [fill] * arity
                    arguments[position] = value
                    calls += 1
                    try:
                        member(*arguments)
                    except Exception:
                        pass
    for kind in (tessal.Graph, tessal.EncoderConfig, tessal.TensorId, tessal.OpId):
        for value in AWKWARD:
            try:
                kind(value)
            except Exception:
                pass
    print("calls", calls)
""")


def test_awkward_arguments_never_crash_the_interpreter(tmp_path):
    # In a directory of its own: some calls write the files they are given names of.
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(tessal.__file__)))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([package_parent, os.environ.get("PYTHONPATH", "")]))
    process = subprocess.run([sys.executable, "-c", SWEEP], capture_output=True, text=True, env=environment,
                             cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=600)
    assert process.returncode == 0, f"status {process.returncode}\n{process.stderr[-4000:]}"
    assert process.stdout.startswith("calls ")
