"""Imports tessal from an installed prefix and compiles the default encoder with it."""

import os
import sys

import tessal

prefix = os.path.realpath(sys.argv[1])
location = os.path.realpath(tessal.__file__)
if not location.startswith(prefix + os.sep):
    sys.exit(f"tessal was imported from {location}, not from the prefix {prefix}")
result = tessal.compile(tessal.encoder_graph())
if len(result.schedule.phases) != 17 or result.commands(0)[-1, 0] != 255:
    sys.exit(f"unexpected result: {result!r}")
print(f"tessal {tessal.__version__} from {location}: {result!r}")
