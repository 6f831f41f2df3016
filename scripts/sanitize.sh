#!/usr/bin/env bash
# Builds every test and the Python module with sanitizers, in a build
# directory of their own, and runs the GoogleTest suites, pytest and the MCP
# server under the SDK client's node tests:
#   scripts/sanitize.sh [address|thread] [pattern]
# address (the default): AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-asan/; thread: ThreadSanitizer, in build-tsan/. A pattern runs only
# the C++ tests it matches (ctest -R) and skips pytest. Parallel jobs:
# $ORVANTA_JOBS, else the number of cores.
source "$(dirname "$0")/common.sh"
# A script that cannot be read to its end must not run its first stages and
# stop unseen: the whole file is parsed before anything runs.
bash -n "${BASH_SOURCE[0]}"

kind="${1:-address}"
pattern="${2:-}"
case "$kind" in
  address) dir="$ROOT/build-asan" ;;
  thread) dir="$ROOT/build-tsan" ;;
  *)
    echo "usage: $0 [address|thread] [pattern]" >&2
    exit 2
    ;;
esac
# Every report goes to a file of its own process here (<tool>.<pid>), and the
# run fails on any at the end: a report raised while a test captures its
# stderr would be lost, and the test would only exit 66.
reports="$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
case "$kind" in
  address)
    # Debug information names the file and line of each frame of a report.
    # The vector annotations make a read past a vector's size, inside its
    # capacity, a report of its own (container-overflow).
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
    flags="$flags -D_GLIBCXX_SANITIZE_VECTOR"
    # Every vector that instrumented code grows must be annotated wherever it
    # is written: GoogleTest's, whose test lists our copies of the vector
    # code grow, is built from its source with these flags.
    configure_extra="-DORVANTA_GTEST_SOURCE=/usr/src/googletest"
    runtime="libasan.so"
    # Each frame of an instrumented function lives on a stack of its own
    # until the function returns and is kept from reuse for a while after:
    # a `[&]` hand-off to the pool that outlives its frame is reported. The
    # preload below comes before the runtime in a test executable's list
    # of libraries, which the runtime would refuse: it defines no function
    # the runtime intercepts.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:verify_asan_link_order=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    # The undefined-behaviour runtime is linked into each program and into
    # the module, its symbols kept local there. Shared, it would bind its
    # report path to the address runtime's copy of the same function at
    # start-up, and its reports would stay on stderr, where a test that
    # expects a failing child never looks.
    link_extra="-static-libubsan -Wl,--exclude-libs,libubsan.a"
    ;;
  thread)
    configure_extra="-DORVANTA_GTEST_SOURCE="
    link_extra=""
    # Debug information lets a report name the inlined frames, so that a
    # suppression of the pool library's own code (scripts/tsan.supp) matches
    # only accesses made by that code, never a task body inlined into it.
    flags="-fsanitize=thread -g"
    runtime="libtsan.so"
    # TBB's task joins are invisible to an uninstrumented libtbb: see the file.
    # The suppression matches a report by the stacks TSan restores; with the
    # default history a TBB worker's earlier access often has no stack left,
    # so the largest history is kept.
    # A child forked from a process with threads is let go on when it starts
    # a thread of its own, where the sanitizer would kill it at once; the
    # Python fork test, whose child meets the parent's thread ids again, is
    # skipped under this sanitizer (ORVANTA_SANITIZER).
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=7:die_after_fork=0:suppressions=$ROOT/scripts/tsan.supp:log_path=$reports/tsan"
    ;;
esac
# The pool takes its memory from malloc, which the checker tracks, and
# states its hand-over of tasks (see the file). Built without the sanitizer:
# it is loaded into every process of the run, ctest's own included (node,
# below, hands it to the processes it starts). It stands in for the pool's
# scalable allocator, whose name it carries.
mkdir -p "$dir"
g++ -O2 -shared -fPIC -Wall -Wextra -Werror -Wl,-soname,libtbbmalloc.so.2 \
  -o "$dir/libpool_memory.so" "$ROOT/scripts/pool_memory.cpp"
preload="$dir/libpool_memory.so"
# Instrumented code defeats GCC's flow analysis: -Wmaybe-uninitialized then
# reports moves of fully built objects (std::variant, std::optional) that the
# plain build proves initialised. The plain build keeps the warning as an error.
flags="$flags -Wno-maybe-uninitialized"
jobs="${ORVANTA_JOBS:-$(nproc)}"

# Every stage says when it has run to its end, with its counts. One that
# never says so (a script error, a stage skipped, a pytest group that did not
# start or was cut off) fails the run as a report does, and the run's last
# lines list each stage's outcome.
declare -A outcome=()
stages=(build ctest)
if [ -z "$pattern" ]; then stages+=(pytest node interpreter-leaks); fi
stages+=(reports)
# stage_done STAGE passed|failed COUNTS
stage_done() { outcome[$1]="$2 ($3)"; }
gate_summary() {
  local code=$? failed=0 stage
  trap - EXIT
  echo "==== sanitizer gate: $kind"
  for stage in "${stages[@]}"; do
    if [ -z "${outcome[$stage]+set}" ]; then
      echo "$stage: did not run to its end"
      failed=1
    else
      echo "$stage: ${outcome[$stage]}"
      [[ "${outcome[$stage]}" == passed* ]] || failed=1
    fi
  done
  if [ "$failed" -eq 0 ] && [ "$code" -eq 0 ]; then
    echo "sanitizer gate ($kind): passed"
    exit 0
  fi
  echo "sanitizer gate ($kind): failed"
  exit 1
}
trap gate_summary EXIT

# pass_or_fail STATUS: the word for a stage's outcome.
pass_or_fail() { if [ "$1" -eq 0 ]; then echo passed; else echo failed; fi; }

# The counts of ctest's closing lines in `log`, or nothing when it has none.
ctest_counts() {
  local line skipped
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)" || return 0
  skipped="$(grep -cE '^[[:space:]]*[0-9]+ - .*\((Skipped|Not Run|Disabled)\)' "$1" || true)"
  echo "$line; $skipped skipped"
}
# pytest's closing line ("3 passed, 1 skipped in 2.00s"), or nothing.
pytest_counts() {
  grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|errors?|xfailed|xpassed|deselected|warnings?)(, [0-9]+ [a-z]+)* in [0-9.]+s' "$1" |
    tail -1 | sed -E 's/^=+ //; s/ =+$//' || true
}
# node's closing counts ("pass 72, fail 0, skipped 0"), or nothing.
node_counts() {
  local pass fail skipped
  pass="$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$1" | tail -1)"
  fail="$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$1" | tail -1)"
  skipped="$(sed -nE 's/^# skipped ([0-9]+)$/\1/p' "$1" | tail -1)"
  [ -n "$pass" ] && [ -n "$fail" ] && echo "pass $pass, fail $fail, skipped ${skipped:-0}"
  return 0
}

install_missing_packages
cmake -S "$ROOT" -B "$dir" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags $link_extra" -DCMAKE_SHARED_LINKER_FLAGS="$flags $link_extra" \
  -DCMAKE_MODULE_LINKER_FLAGS="$flags $link_extra" $configure_extra >/dev/null
cmake --build "$dir" -j "$jobs"
stage_done build passed "$dir"

# Fails the run when a process left a report, and prints them.
check_reports() {
  local files=("$reports"/*)
  if [ ! -e "${files[0]}" ]; then
    stage_done reports passed "none left"
    return 0
  fi
  echo "sanitizer reports (${#files[@]} processes):"
  for f in "${files[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  stage_done reports failed "${#files[@]} processes left reports"
  return 1
}

# run_ctest ARGS...: CTest over the built cases, its log kept for the counts.
run_ctest() {
  local code=0 counts
  (cd "$dir" && LD_PRELOAD="$preload" ctest --output-on-failure -j "$jobs" --timeout 3600 "$@") 2>&1 |
    tee "$dir/ctest.log" || code=1
  counts="$(ctest_counts "$dir/ctest.log")"
  if [ -z "$counts" ]; then return 1; fi
  stage_done ctest "$(pass_or_fail "$code")" "$counts"
  return "$code"
}

status=0
if [ -n "$pattern" ]; then
  # CTest names the cases (Suite.Case), not the executables: a pattern that
  # matches no case fails instead of passing with nothing run.
  run_ctest --no-tests=error -R "$pattern" || status=1
  check_reports || status=1
  exit $status
fi
run_ctest || status=1
# The interpreter is not instrumented: the runtime is loaded first. The C++
# runtime is loaded with it, so that the sanitizer's exception interceptors
# find the real functions (the interpreter itself does not link libstdc++).
preload="$(g++ -print-file-name="$runtime") $(g++ -print-file-name=libstdc++.so) $preload"
# Python-hosted processes (pytest, and the shells and servers the tests
# start) check for leaks too, but the interpreter leaves blocks of its own
# at exit: a leak does not change their exit code here, and the leaks no
# frame of ours made are taken out of the reports before they are judged
# (scripts/interpreter_leaks.py). Every other error still aborts.
# The interpreter allocates each object from malloc (PYTHONMALLOC), so that
# a small object or one reference too many that our code leaves is a block
# of its own, and the stacks of allocations are read from the unwind tables
# (the interpreter has no frame pointers), so that a block the interpreter
# allocated on our behalf names our frames and the filter keeps it. Reading
# them costs in proportion to their depth, and every allocation pays it, but
# a block allocated under a callback of ours into Python code that calls a C
# extension (NumPy's, say) lies a dozen frames of the allocator, the
# extension and the interpreter below ours: a stack cut at 10 or 12 ends
# there, and the filter would drop that leak as the interpreter's.
hosted_asan_options="${ASAN_OPTIONS:-}"
hosted_python_malloc=""
if [ "$kind" = address ]; then
  hosted_asan_options="$hosted_asan_options:detect_leaks=1:exitcode=0:fast_unwind_on_malloc=0:malloc_context_size=24"
  hosted_python_malloc="malloc"
fi
# Instrumented, the Python files take an hour one after another: they run in
# groups of files, one process each, at once ($ORVANTA_PYTEST_GROUPS, else
# half the jobs). A file's cases stay in one process, in their order.
groups="${ORVANTA_PYTEST_GROUPS:-$(( (jobs + 1) / 2 ))}"
files=("$ROOT"/tests/python/test_*.py)  # in name order
[ "$groups" -le ${#files[@]} ] || groups=${#files[@]}
pids=()
for ((g = 0; g < groups; g++)); do
  chosen=()
  for ((i = g; i < ${#files[@]}; i += groups)); do chosen+=("${files[$i]}"); done
  ASAN_OPTIONS="$hosted_asan_options" LD_PRELOAD="$preload" PYTHONPATH="$dir/python" \
    PYTHONMALLOC="$hosted_python_malloc" ORVANTA_BUILD_DIR="$dir" ORVANTA_SANITIZER="$kind" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "${chosen[@]}" >"$dir/pytest-group$g.log" 2>&1 &
  pids+=($!)
done
pytest_status=0
pytest_summary=()
for ((g = 0; g < ${#pids[@]}; g++)); do
  code=0
  wait "${pids[$g]}" || code=1
  echo "==== pytest group $g"
  cat "$dir/pytest-group$g.log"
  counts="$(pytest_counts "$dir/pytest-group$g.log")"
  [ -n "$counts" ] || { counts="did not run to its end"; code=1; }
  pytest_summary+=("group $g: $counts")
  [ "$code" -eq 0 ] || pytest_status=1
done
stage_done pytest "$(pass_or_fail "$pytest_status")" "$(printf '%s; ' "${pytest_summary[@]}" | sed 's/; $//')"
[ "$pytest_status" -eq 0 ] || status=1
# The MCP server under the official SDK client. The server and the shell
# are Python processes, started as above; node itself is not instrumented
# and runs without the preload, which the tests hand to every server and
# shell they start with the checker's options (tests/mcp/sanitizer_env.mjs).
code=0
npm ci --prefix "$ROOT/tests/mcp" --no-audit --no-fund --loglevel=error || code=1
ASAN_OPTIONS="$hosted_asan_options" ORVANTA_SANITIZER_PRELOAD="$preload" ORVANTA_BUILD_DIR="$dir" \
  PYTHONMALLOC="$hosted_python_malloc" node --test "$ROOT/tests/mcp/" >"$dir/node-tests.log" 2>&1 || code=1
echo "==== node tests"
cat "$dir/node-tests.log"
counts="$(node_counts "$dir/node-tests.log")"
[ -n "$counts" ] || { counts="did not run to its end"; code=1; }
stage_done node "$(pass_or_fail "$code")" "$counts"
[ "$code" -eq 0 ] || status=1
code=0
if [ "$kind" = address ]; then
  counts="$(/usr/bin/python3 "$ROOT/scripts/interpreter_leaks.py" "$reports")" || code=1
  echo "$counts"
else
  counts="no leak checker"
fi
stage_done interpreter-leaks "$(pass_or_fail "$code")" "$counts"
[ "$code" -eq 0 ] || status=1
check_reports || status=1
exit $status
