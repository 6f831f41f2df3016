#!/usr/bin/env bash
# Installs what is missing, builds (benchmarks included), and runs the main job.
source "$(dirname "$0")/common.sh"
install_missing_packages
build ON
PYTHONPATH="$BUILD_DIR/python" /usr/bin/python3 -P "$ROOT/scripts/demo.py"
