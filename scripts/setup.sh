#!/usr/bin/env bash
# Sets up everything the project needs on a fresh Debian machine; safe to run again.
#   bash scripts/setup.sh [name==version ...]   also installs those pinned Python packages
# System packages are installed only when missing; the Python tools and the tavrin
# package itself go into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libyaml-cpp-dev libfmt-dev libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python="${PYTHON:-python3.11}"
command -v "$python" >/dev/null 2>&1 || python=python3
"$python" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else "tavrin needs CPython 3.11")'

[ -x .venv/bin/python ] || "$python" -m venv .venv
# The build and test tools, matplotlib for the main job's plots (their test draws them too),
# and any pinned packages the caller names (bash scripts/setup.sh name==version ...); pip runs
# only when one of them is missing or at another version.
pins=(scikit-build-core==1.2.0 pybind11==2.13.6 cmake==4.5.1 ninja==1.13.2
      pytest==9.0.3 pytest-timeout==2.4.0 pytest-benchmark==5.2.3
      mypy==2.4.1 pybind11-stubgen==3.0.0 matplotlib==3.10.8 "$@")
if ! .venv/bin/python - "${pins[@]}" <<'EOF'
import sys
from importlib.metadata import PackageNotFoundError, version

def installed(pin):
    name, _, wanted = pin.partition("==")
    try:
        return version(name) == wanted
    except PackageNotFoundError:
        return False

sys.exit(0 if all(installed(pin) for pin in sys.argv[1:]) else 1)
EOF
then
  .venv/bin/python -m pip install -q --disable-pip-version-check "${pins[@]}"
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
