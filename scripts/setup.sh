#!/usr/bin/env bash
# Installs the Debian packages that a fresh machine of this kind may lack.
# Installing needs root (apt-get): run as root, or, when a package is missing
# and this is not root, run the apt-get command it prints with sudo.
#   scripts/setup.sh           what building and running need (scripts/run.sh, scripts/bench.sh)
#   scripts/setup.sh --tests   also what only the tests need (scripts/test.sh)
#   scripts/setup.sh --fuzz    also the fuzzers' compiler and libFuzzer (scripts/fuzz.sh)
set -euo pipefail

# Building and running. The release preset configures the tests and the
# benchmarks too, so their frameworks are needed to configure it.
packages=(
  cmake ninja-build g++                                        # the build
  nlohmann-json3-dev libcli11-dev                              # tessalc: JSON, command line
  libgtest-dev libgmock-dev libbenchmark-dev                   # test and benchmark frameworks
  libonnx-dev libprotobuf-dev                                  # the ONNX importer
  pybind11-dev python3-dev python3-numpy python3-matplotlib    # the Python package and tessal.plot
  python3-venv python3-pip                                     # pip install . of the Python package
)
# Only the tests.
test_packages=(
  python3-pytest                                               # the Python package's tests
  python3-onnx libonnx-testdata                                # ONNX tests: models built in Python, ONNX's node models
  chromium python3-pil                                         # the compile report's browser tests
  nodejs                                                       # the report page's scripts, tested in Node
)
# Only the fuzzers.
fuzz_packages=(clang-16 libclang-rt-16-dev)

for argument in "$@"; do
  case "$argument" in
    --tests) packages+=("${test_packages[@]}") ;;
    --fuzz) packages+=("${fuzz_packages[@]}") ;;
    *) echo "usage: scripts/setup.sh [--tests] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0

if ((EUID != 0)); then
  echo "scripts/setup.sh: missing packages: ${missing[*]}" >&2
  echo "installing them needs root; run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
