#!/usr/bin/env bash
# Builds the test-only helper module (_tavrin_testing) into build/test-helper, against the
# core library of the tavrin package installed in .venv. Run after scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

export PATH="$PWD/.venv/bin:$PATH"
py="$PWD/.venv/bin/python"
package_dir="$("$py" -c 'import os, tavrin; print(os.path.dirname(tavrin.__file__))')"
cmake -S . -B build/test-helper -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVRIN_TEST_HELPER_PACKAGE_DIR="$package_dir" \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/test-helper -j "$(nproc)" --target _tavrin_testing
