#!/usr/bin/env bash
# The main job: sets everything up, then tunes the simulated robot end to end with the
# auto-tune pipeline, prints what every phase found, and draws the recorded runs.
#   bash scripts/main_job.sh               on the simulated clock (a few seconds)
#   bash scripts/main_job.sh --real-time   the same tuning in real time (about two and a half minutes)
#   bash scripts/main_job.sh --firmware-pid  also tunes the firmware velocity PIDs
# Then the Python demo and the table-simulator example run as before.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The native programs: a small CMake build of their targets.
export PATH="$PWD/.venv/bin:$PATH"
log=build/example-build.log
mkdir -p build
if ! { cmake -S . -B build/example -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_EXAMPLES=ON &&
       cmake --build build/example -j 4 --target tune_robot sim_drive; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi

out=build/tuning
echo "tune_robot: auto-tuning the simulated robot on examples/tuning_hall.ftmap.json"
# What it prints is kept beside the recordings: the plots mark the figures it names.
mkdir -p "$out"
# A phase that fails or a robot that touches a wall fails the main job; what was recorded
# is still drawn first.
status=0
stdbuf -oL build/example/tune_robot examples/tuning_hall.ftmap.json "$out" "$@" | tee "$out/tune_robot.txt" ||
  status=$?
.venv/bin/python examples/plot_tuning.py "$out"
if [ "$status" -ne 0 ]; then
  echo "main job: tune_robot failed (exit status $status); see its output above" >&2
  exit "$status"
fi

echo
.venv/bin/python examples/robot_demo.py

echo
echo "sim_drive: the simulated robot on examples/practice_table.ftmap.json"
build/example/sim_drive examples/practice_table.ftmap.json
