#!/usr/bin/env bash
# The main job: sets everything up, then runs the robot programs against the mock robot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/robot_demo.py

# The native table-simulator example: a small CMake build of its one target.
export PATH="$PWD/.venv/bin:$PATH"
log=build/example-build.log
mkdir -p build
if ! { cmake -S . -B build/example -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_EXAMPLES=ON &&
       cmake --build build/example -j 4 --target sim_drive; } >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
echo
echo "sim_drive: the simulated robot on examples/practice_table.ftmap.json"
build/example/sim_drive examples/practice_table.ftmap.json
