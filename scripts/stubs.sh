#!/usr/bin/env bash
# Regenerates the type stubs in src/tavrin from the bindings: installs the package as it
# is now (scripts/setup.sh), then runs pybind11-stubgen over every module
# (scripts/stubgen.py). Run it after changing a binding's names, signatures or docstrings;
# tests/test_typing.py fails while the stubs differ from what this generates.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python scripts/stubgen.py src/tavrin
echo "stubs: regenerated $(find src/tavrin -name '*.pyi' | sort | tr '\n' ' ')"
