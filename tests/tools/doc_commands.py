"""Runs the commands of a Markdown document as a reader would, in a fresh copy.

    doc_commands.py DOCUMENT --source ROOT --tessalc BINARY [--python PACKAGE_DIR]

Fenced blocks are taken in order:
- ```sh: run by bash (errexit, pipefail) in the copy's root; a non-zero exit fails;
- ```json NAME: written to NAME in the copy's root, for a later block to use;
every other block is left alone. The copy holds the source tree's examples/,
docs/ and scripts/, with the built tessalc and Python package at
build/release/tools/tessalc and build/release/python, and scripts/run.sh
standing for the built tessalc (it would build first; the build is there).
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)[ \t]*(.*)$")

RUN_SH = """#!/usr/bin/env bash
# Stands for scripts/run.sh, whose build has been done: the built tessalc.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# == 0)); then
  set -- compile --encoder
fi
exec "$root/build/release/tools/tessalc" "$@"
"""


def blocks(text):
    """The fenced blocks of `text`: (line, language, info, body)."""
    found = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        start = index
        body = []
        index += 1
        while index < len(lines) and lines[index] != "```":
            body.append(lines[index])
            index += 1
        if index == len(lines):
            sys.exit(f"line {start + 1}: a fenced block that never closes")
        found.append((start + 1, opening.group(1), opening.group(2).strip(), "\n".join(body) + "\n"))
        index += 1
    return found


def make_copy(root, source, tessalc, python):
    for directory in ("examples", "docs", "scripts"):
        shutil.copytree(source / directory, root / directory, symlinks=True)
    run = root / "scripts" / "run.sh"
    run.write_text(RUN_SH)
    run.chmod(0o755)
    release = root / "build" / "release"
    (release / "tools").mkdir(parents=True)
    (release / "tools" / "tessalc").symlink_to(tessalc)
    if python is not None:
        (release / "python").symlink_to(python)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("document", type=pathlib.Path)
    parser.add_argument("--source", type=pathlib.Path, required=True)
    parser.add_argument("--tessalc", type=pathlib.Path, required=True)
    parser.add_argument("--python", type=pathlib.Path)
    arguments = parser.parse_args()
    document = arguments.document.resolve()
    found = blocks(document.read_text())
    commands = [block for block in found if block[1] == "sh"]
    if not commands:
        sys.exit(f"{document}: no ```sh block to run")

    with tempfile.TemporaryDirectory(prefix="doc_commands.") as scratch:
        root = pathlib.Path(scratch)
        make_copy(root, arguments.source.resolve(), arguments.tessalc.resolve(),
                  arguments.python.resolve() if arguments.python else None)
        for line, language, info, body in found:
            if language == "json" and info:
                (root / info).write_text(body)
                print(f"line {line}: wrote {info}")
            if language != "sh":
                continue
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", body], cwd=root,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    env=dict(os.environ, LC_ALL="C.UTF-8"))
            if result.returncode != 0:
                output = result.stdout[-4000:]
                sys.exit(f"{document.name} line {line}: the block exited with {result.returncode}:\n"
                         f"{body}--- output ---\n{output}")
            print(f"line {line}: ran {len(body.splitlines())} line(s)")
    print(f"{document.name}: {len(commands)} block(s) of commands ran")


if __name__ == "__main__":
    main()
