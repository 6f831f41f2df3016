#!/usr/bin/env bash
# Times a cold build of the repository's HEAD plus all its tests: clones HEAD
# into a temporary folder, builds with ccache off on the given cores, runs the
# GoogleTest suites and pytest, and prints wall time, CPU seconds (user + sys of
# every child) and CPU seconds per thousand lines of src/, tests/ and bench/
# (.cpp and .h).
#
#   scripts/build-time.sh [core-list]     e.g. scripts/build-time.sh 0,1
#
# Without a core list it uses every core. Build and test failures are reported
# and reflected in the exit status; the figures are printed either way.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORES="${1:-}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-build-time.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

git clone -q --no-hardlinks "$ROOT" "$WORK/src"
COMMIT="$(git -C "$WORK/src" rev-parse --short HEAD)"
LINES="$(cd "$WORK/src" && find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) -print0 \
  | xargs -0 cat | wc -l)"

PIN=()
if [ -n "$CORES" ]; then
  PIN=(taskset -c "$CORES")
  JOBS="$(awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n }' <<<"$CORES")"
else
  JOBS="$(nproc)"
fi

# The timed job: configure, build, CTest and pytest, all under the core pin.
cat > "$WORK/job.sh" <<JOB
set -u
cd "$WORK/src"
export CCACHE_DISABLE=1
status=0
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DORVANTA_BUILD_BENCH=OFF >/dev/null || exit 2
cmake --build build -j $JOBS >"$WORK/build.log" 2>&1 || { tail -40 "$WORK/build.log"; exit 3; }
(cd build && ctest -j $JOBS >"$WORK/ctest.log" 2>&1) || status=1
grep -E "tests passed|tests failed" "$WORK/ctest.log" || true
PYTHONPATH=build/python /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python 2>&1 | tail -1 || status=1
exit \$status
JOB

echo "commit $COMMIT, ${JOBS} job(s)${CORES:+ on cores $CORES}, ccache off"
status=0
/usr/bin/time -f "%e %U %S" -o "$WORK/time" "${PIN[@]}" bash "$WORK/job.sh" || status=$?
# The last line holds the figures (a failing job adds a line before it).
read -r WALL USER SYS < <(tail -n 1 "$WORK/time")
awk -v w="$WALL" -v u="$USER" -v s="$SYS" -v l="$LINES" 'BEGIN {
  cpu = u + s
  printf "wall time        %8.1f s (%.1f min)\n", w, w / 60
  printf "CPU time         %8.1f s (user %.1f + sys %.1f)\n", cpu, u, s
  printf "lines            %8d (src/, tests/, bench/ .cpp and .h)\n", l
  printf "CPU s per kline  %8.2f\n", cpu / (l / 1000)
}'
[ "$status" -eq 0 ] || echo "build or tests failed (status $status)"
exit "$status"
