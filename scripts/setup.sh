#!/usr/bin/env bash
# Installs what is missing, builds (benchmarks included), and runs the main
# job: the SQL shell on a new encrypted database in a temporary folder,
# interactive when a terminal is attached, else fed a short demo script.
source "$(dirname "$0")/common.sh"
install_missing_packages
build ON

workdir="$(mktemp -d)"
trap 'rm -rf "$workdir"' EXIT
database="$workdir/demo.odb"
if [ -t 0 ] && [ -t 1 ]; then
  echo "New database $database: choose its passphrase; .help lists the commands, Ctrl-D leaves."
  "$BUILD_DIR/orvantadb" --create "$database"
else
  # A throw-away database: a random passphrase, never shown.
  passphrase="$(head -c 24 /dev/urandom | base64)"
  "$BUILD_DIR/orvantadb" --create --passphrase "$passphrase" --mode table "$database" \
    < "$ROOT/scripts/demo.sql"
fi
