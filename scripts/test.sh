#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (ctest) and the Python tests (pytest).
# TAVRIN_SANITIZE=1 also builds and runs the C++ tests under ASan and UBSan.
# Prints the test results and failures only: a build's output shows when the build fails,
# and the Python tests run with the log at warn (their own log checks capture at info).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
py="$PWD/.venv/bin/python"
jobs="$(nproc)"

quietly() {  # command...: runs it, showing its output only when it fails
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

run_cpp_tests() {  # build-dir, extra cmake arguments...
  local dir="$1"; shift
  echo "C++ tests in $dir: building ..."
  # The example programs are built too: their runs are tests.
  quietly cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=ON \
    -DTAVRIN_BUILD_EXAMPLES=ON "$@"
  quietly cmake --build "$dir" -j "$jobs"
  # Every line but the start and pass lines of single tests: failures with their output, the summary.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" |
    grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Test project |^$'
}

run_cpp_tests build/cpp
if [ "${TAVRIN_SANITIZE:-0}" = "1" ]; then
  UBSAN_OPTIONS=print_stacktrace=1 run_cpp_tests build/cpp-sanitize -DTAVRIN_SANITIZE=ON
fi

# The pytest helper module links the installed package's core library.
echo "Python tests: building the test helper ..."
quietly bash scripts/build_test_helper.sh

TAVRIN_LOG_LEVEL=warn TAVRIN_TEST_HELPER_DIR="$PWD/build/test-helper" \
  "$py" -m pytest -q -p no:cacheprovider "$@"
