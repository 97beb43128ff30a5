#!/usr/bin/env bash
# Installs lumek into .venv-demo (pip install .) and runs the MNIST demo.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-demo
if [[ ! -x "$venv/bin/python" ]]; then python3 -m venv "$venv"; fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check .
cd examples && exec "../$venv/bin/python" demo.py "$@"
