#!/usr/bin/env bash
# Installs what the build needs and a fresh machine of this kind may lack;
# chromium and python3-pil serve the browser tests of the compile report.
#   scripts/setup.sh          the build, the tests and the benchmarks
#   scripts/setup.sh --fuzz   also the fuzzers' compiler and libFuzzer
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  libonnx-dev libprotobuf-dev python3-onnx libonnx-testdata
  pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib python3-venv python3-pip
  chromium python3-pil)
for argument in "$@"; do
  case "$argument" in
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    *) echo "usage: scripts/setup.sh [--fuzz]" >&2; exit 2 ;;
  esac
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
