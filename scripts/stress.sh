#!/usr/bin/env bash
# The stress run (takes minutes; not part of scripts/test.sh). Each probe prints how many
# cases it tried and how many failed:
#   - signal soak: SIGINT and SIGTERM at random moments (motors running, during shutdown,
#     in a forked worker, after asyncio.run or a library put a saved handler back, with
#     standard error a full pipe);
#   - random-call fuzz of every public callable of every module, in child processes;
#   - kill-during-write soak of the calibration file;
#   - exit soak: daemon threads inside every tuning call while the process exits, the
#     other ways a process ends (uncaught KeyboardInterrupt, multiprocessing workers,
#     standard error a full pipe, an uncaught exception whose traceback waits on it) and
#     forks while threads log and drive motors (from the main thread or another);
#   - time-bounded mutation fuzz of the table-map reader under ASan and UBSan.
# `--short` runs a few seconds of each (as CI does). The status is 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
py="$PWD/.venv/bin/python"
if [ "${1:-}" = "--short" ]; then
  signal_runs=3 fuzz_seconds=3 calibration_runs=5 exit_runs=1 map_seconds=3
else
  signal_runs=100 fuzz_seconds=300 calibration_runs=200 exit_runs=30 map_seconds=120
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

"$py" scripts/stress/signal_soak.py "$signal_runs" || status=1
TAVRIN_STRESS_DIR="$work" "$py" scripts/stress/call_fuzz.py "$fuzz_seconds" || status=1
mkdir "$work/calibration"
"$py" scripts/stress/calibration_soak.py "$calibration_runs" "$work/calibration" || status=1
bash scripts/build_test_helper.sh >/dev/null
TAVRIN_TEST_HELPER_DIR="$PWD/build/test-helper" "$py" scripts/stress/exit_soak.py "$exit_runs" || status=1

cmake -S . -B build/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=ON \
  -DTAVRIN_SANITIZE=ON >/dev/null
cmake --build build/cpp-sanitize -j 4 --target world_map_fuzz >/dev/null
if result="$(UBSAN_OPTIONS=print_stacktrace=1 build/cpp-sanitize/world_map_fuzz "$map_seconds" \
               examples/practice_table.ftmap.json 2>"$work/map-fuzz.log")"; then
  read -r tried refused <<<"$result"
  echo "table-map fuzz (ASan+UBSan)  tried $tried  failed 0  ($refused refused as invalid)"
else
  echo "table-map fuzz (ASan+UBSan)  failed 1"
  tail -n 40 "$work/map-fuzz.log"
  status=1
fi
exit "$status"
