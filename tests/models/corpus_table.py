#!/usr/bin/python3
"""Prints the corpus of exported models as a markdown table, from what tessalc
makes of each model listed in MANIFEST.json:

    /usr/bin/python3 tests/models/corpus_table.py [TESSALC] [--tiles N]

TESSALC defaults to build/release/tools/tessalc. Per model: its opset, its
nodes, how many of them were imported, folded and passed through (from the
import record of `tessalc import`), the wall time of `tessalc compile` on N
tiles (64 by default) through every stage, and the largest absolute error of
`tessalc run` against PyTorch's output with the largest share of the corpus
test's tolerance (rtol 1e-4, atol 1e-5) that an error takes. A model that fails
any step is listed with the step's first line of error, and the script exits 1.
Needs numpy; run by hand, not in CI.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# The corpus test's tolerance, of which the table gives the largest share an error takes.
RTOL = 1e-4
ATOL = 1e-5

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def dimension_options(entry):
    options = []
    for name, extent in sorted(entry["dimensions"].items()):
        options += ["--dim", "{}={}".format(name, extent)]
    return options


def first_line(completed):
    text = (completed.stderr or completed.stdout or "").strip()
    return text.splitlines()[0] if text else "exit {}".format(completed.returncode)


def run(command):
    return subprocess.run(command, capture_output=True, text=True, check=False)


def fates(tessalc, model, options, work):
    """Nodes imported, folded and passed through; or the import's error."""
    document = os.path.join(work, "import.json")
    completed = run([tessalc, "import", model, "-o", document] + options)
    if completed.returncode != 0:
        return None, first_line(completed)
    with open(document) as stream:
        nodes = json.load(stream)["import"]["nodes"]
    counts = {fate: sum(1 for node in nodes if node["fate"] == fate) for fate in ("Imported", "Folded", "PassedThrough")}
    return counts, None


def compile_seconds(tessalc, model, options, tiles):
    start = time.perf_counter()
    completed = run([tessalc, "compile", model, "--tiles", str(tiles)] + options)
    seconds = time.perf_counter() - start
    return (seconds, None) if completed.returncode == 0 else (None, first_line(completed))


def largest_errors(tessalc, model, entry, options, work):
    """The largest absolute error of every output against PyTorch's, and the
    largest share of the tolerance atol + rtol * |expected| that an error takes."""
    command = [tessalc, "run", model, "--output-dir", work] + options
    for value in entry["inputs"]:
        command += ["--input", "{}={}".format(value["name"], os.path.join(HERE, value["npy"]))]
    completed = run(command)
    if completed.returncode != 0:
        return None, first_line(completed)
    absolute = relative = 0.0
    for value in entry["outputs"]:
        got = np.load(os.path.join(work, value["name"] + ".npy")).astype(np.float64).ravel()
        expected = np.load(os.path.join(HERE, value["npy"])).astype(np.float64).ravel()
        if got.size != expected.size:
            return None, "output {} has {} values, PyTorch's {}".format(value["name"], got.size, expected.size)
        difference = np.abs(got - expected)
        absolute = max(absolute, float(difference.max()))
        relative = max(relative, float((difference / (ATOL + RTOL * np.abs(expected))).max()))
    return (absolute, relative), None


def row(tessalc, entry, tiles):
    model = os.path.join(HERE, entry["file"])
    options = dimension_options(entry)
    with tempfile.TemporaryDirectory() as work:
        counts, error = fates(tessalc, model, options, work)
        seconds = errors = None
        if error is None:
            seconds, error = compile_seconds(tessalc, model, options, tiles)
        if error is None:
            errors, error = largest_errors(tessalc, model, entry, options, work)
    cells = [entry["file"], str(entry["opset"]), str(entry["nodes"])]
    if error is not None:
        return cells + ["failed: " + error.replace("|", "\\|"), "", ""], False
    cells.append("{} / {} / {}".format(counts["Imported"], counts["Folded"], counts["PassedThrough"]))
    cells.append("{:.2f} s".format(seconds))
    cells.append("{:.1e} ({:.2f} of tolerance)".format(errors[0], errors[1]))
    return cells, True


def main(arguments):
    tiles = 64
    if "--tiles" in arguments:
        at = arguments.index("--tiles")
        tiles = int(arguments[at + 1])
        del arguments[at:at + 2]
    tessalc = arguments[0] if arguments else os.path.join(ROOT, "build", "release", "tools", "tessalc")
    with open(os.path.join(HERE, "MANIFEST.json")) as stream:
        entries = json.load(stream)["models"]
    print("| model | opset | nodes | imported / folded / passed through | compile ({} tiles) | largest error |".format(tiles))
    print("| --- | --- | --- | --- | --- | --- |")
    passed = True
    for entry in sorted(entries, key=lambda e: (e["file"].split(".op")[0], e["opset"])):
        cells, ok = row(tessalc, entry, tiles)
        passed = passed and ok
        print("| " + " | ".join(cells) + " |", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
