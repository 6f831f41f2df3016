# Shared steps of the set-up and test scripts. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ORVANTA_BUILD_DIR:-$ROOT/build}"
export ORVANTA_BUILD_DIR="$BUILD_DIR"

# Debian 12 packages the build, the tests and the benchmarks need.
PACKAGES=(
  g++ cmake ninja-build ccache pkg-config binutils
  python3-dev python3-numpy python3-pytest
  libssl-dev libargon2-dev librust-blake3-dev libxxhash-dev libfmt-dev
  libre2-dev libhowardhinnant-date-dev libdate-tz3 tzdata libicu-dev
  libstemmer-dev libboost-dev libtbb-dev libcurl4-openssl-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsqlite3-dev sqlite3 openssl
  nodejs
)

install_missing_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # The MCP tests' client runs under node and installs with npm; a nodejs
  # that bundles npm needs no Debian npm (the two packages conflict).
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build [ON|OFF]: configures and builds; the argument says whether the
# benchmarks are built too (default OFF). The compiler cache is keyed relative
# to the checkout (cmake/compiler_cache.cmake), so a clone elsewhere reuses it.
build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DORVANTA_BUILD_BENCH="${1:-OFF}" >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}
