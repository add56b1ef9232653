#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table of ratios, each measured against a
# baseline timed in the same run: the native benchmarks (Google Benchmark), the per-call
# cost of the bindings against a bare pybind11 module, process exit and idle wake-ups.
# Installs Google Benchmark (libbenchmark-dev) when it is missing.
#   bash scripts/bench.sh               builds and runs them, prints the table
#   bash scripts/bench.sh --build-only  only builds them (CI: nothing is timed)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *) echo "usage: bash scripts/bench.sh [--build-only]" >&2; exit 2 ;;
esac
bash scripts/setup.sh

if ! dpkg -s libbenchmark-dev >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "bench: installing libbenchmark-dev"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libbenchmark-dev >/dev/null
fi

export PATH="$PWD/.venv/bin:$PATH"
py="$PWD/.venv/bin/python"
# The build's output shows only when it fails.
log=build/bench-build.log
mkdir -p build
echo "bench: building the benchmarks ..." >&2
if ! { cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCHMARKS=ON \
         -DTAVRIN_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" &&
       cmake --build build/bench -j "${JOBS:-$(nproc)}"; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
if [ "$build_only" = 1 ]; then
  # The table's script is compiled too, so a syntax error shows here as well.
  "$py" -m py_compile benchmarks/bench.py
  echo "bench: every benchmark built (build/bench); nothing timed" >&2
  exit 0
fi
"$py" benchmarks/bench.py build/bench
