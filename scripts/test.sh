#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (ctest) and the Python tests (pytest).
# TAVRIN_SANITIZE=1 also builds and runs the C++ tests under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
py="$PWD/.venv/bin/python"
jobs="$(nproc)"

run_cpp_tests() {  # build-dir, extra cmake arguments...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

run_cpp_tests build/cpp
if [ "${TAVRIN_SANITIZE:-0}" = "1" ]; then
  UBSAN_OPTIONS=print_stacktrace=1 run_cpp_tests build/cpp-sanitize -DTAVRIN_SANITIZE=ON
fi

# The pytest helper module links the installed package's core library.
bash scripts/build_test_helper.sh

TAVRIN_TEST_HELPER_DIR="$PWD/build/test-helper" "$py" -m pytest -q -p no:cacheprovider "$@"
