#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
source "$(dirname "$0")/common.sh"
install_missing_packages
build
PYTHONPATH="$BUILD_DIR/python" /usr/bin/python3 -P -c "import orvantadb; print('orvantadb', orvantadb.__version__)"
