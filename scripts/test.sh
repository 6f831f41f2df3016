#!/usr/bin/env bash
# Builds and runs every test: the GoogleTest suites through CTest, then pytest,
# then the MCP server against the official MCP SDK client under node.
source "$(dirname "$0")/common.sh"
install_missing_packages
build OFF
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)") || status=1
PYTHONPATH="$BUILD_DIR/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/python" || status=1
# The SDK exactly as pinned by tests/mcp/package-lock.json.
npm ci --prefix "$ROOT/tests/mcp" --no-audit --no-fund --loglevel=error || status=1
node --test "$ROOT/tests/mcp/" || status=1
exit $status
