#!/usr/bin/env bash
# Builds everything and runs every test twice: in Release (the unit tests, the
# named checks, the output digests, the fuzz corpus replay), then in a Debug
# build under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
cmake --workflow --preset release
cmake --workflow --preset sanitize
