#!/usr/bin/env bash
# The main job: sets everything up, then runs the robot programs against the mock robot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/robot_demo.py
