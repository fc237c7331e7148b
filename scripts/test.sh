#!/usr/bin/env bash
# The whole test suite, as CI runs it (.ci/run calls this script). On a fresh
# Debian 12 machine, as root, it installs what it needs, then runs stages:
#   lint     clang-format check of every tracked C and C++ file, clang-tidy
#            on src/, and clang's thread-safety analysis of the library
#            (the thread-safety preset; three tests: one per tool)
#   release  configure, build (warnings are errors), ctest; then, side by
#            side, the Python black-box tests, the peer tests (Python and
#            node) against the release build, and the packaging tests
#            (install, examples, Debian package) with the Python binding's
#            tests
#   asan     the same build under AddressSanitizer + UBSan, the program
#            too: ctest, then, side by side, the black-box tests and the
#            peer tests (Python and node), then the bridge tests, against
#            the ASan library and program; every sanitizer report, also from
#            a program a test killed, lands in
#            build/test-logs/sanitizer-reports and fails the stage
#   tsan     the same build under ThreadSanitizer, the integration tests
#   bridge   the library's bridges against real upstream brokers on loopback
#            ports (tests/bridge: mosquitto, a three-node nats-server
#            cluster, RabbitMQ when installed), on the release library
#   fuzz     the libFuzzer targets (clang, ASan + UBSan): each corpus replayed
#            as a ctest, then each target fuzzed for BV_FUZZ_SECONDS, two at
#            a time (one test per target)
# A stage that fails is recorded and the next one still runs. The script ends
# with a summary and one closing line "N passed, N failed" (all the tests
# together), and exits 1 when any test failed or any stage could not run.
#
# BV_STAGES="release asan" runs a subset of the stages (default: all).
# BV_FUZZ_SECONDS sets the fuzzing time per target (default 20).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

ALL_STAGES="lint release asan tsan bridge fuzz"
STAGES=${BV_STAGES:-$ALL_STAGES}
JOBS=2
LOG_DIR=$ROOT/build/test-logs
PYTEST_TIMEOUT=1200

for stage in $STAGES; do
  case " $ALL_STAGES " in
    *" $stage "*) ;;
    *) echo "test.sh: unknown stage '$stage' in BV_STAGES (known: $ALL_STAGES)" >&2; exit 2 ;;
  esac
done

total_passed=0
total_failed=0
stage_errors=0
summary=()

banner() {
  printf '\n==================== %s ====================\n' "$*"
}

# Records one line for the summary: ok, FAIL (tests failed) or ERROR (the
# stage could not complete, which counts against the run by itself).
record() {
  local stage=$1 seconds=$2 status=$3 detail=$4
  summary+=("$(printf '%-8s %-6s %4ss  %s' "$stage" "$status" "$seconds" "$detail")")
  if [[ $status == ERROR ]]; then stage_errors=$((stage_errors + 1)); fi
}

# Appends one part to STAGE_DETAIL, the summary text of the running stage.
STAGE_DETAIL=""
note() {
  STAGE_DETAIL+="${STAGE_DETAIL:+; }$1"
}

# Reads the counts of one finished test run from its log and adds them to
# the totals. kind says how: ctest, pytest and node by their summary lines,
# fuzz (one libFuzzer run) by the exit status alone. Sets COUNT_DETAIL;
# returns non-zero when the run gave no result or ended abnormally without
# failures (a timeout, an internal error): it is incomplete.
COUNT_DETAIL=""
count_results() {
  local kind=$1 log=$2 rc=$3 passed="" failed="" line
  case $kind in
    ctest)
      line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1) || true
      if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=${BASH_REMATCH[1]}
        passed=$((BASH_REMATCH[2] - failed))
      fi
      ;;
    pytest)
      # Exit 5, "no tests collected", is not a failure.
      if ((rc == 5)); then
        COUNT_DETAIL="pytest collected no tests"
        return 0
      fi
      line=$(grep -E '[0-9]+ (passed|failed|errors?)' "$log" | tail -n 1) || true
      if [[ -n $line ]]; then
        passed=0 failed=0
        if [[ $line =~ ([0-9]+)\ passed ]]; then passed=${BASH_REMATCH[1]}; fi
        if [[ $line =~ ([0-9]+)\ failed ]]; then failed=${BASH_REMATCH[1]}; fi
        if [[ $line =~ ([0-9]+)\ errors? ]]; then failed=$((failed + BASH_REMATCH[1])); fi
      fi
      ;;
    node)
      passed=$(grep -E '^# pass [0-9]+' "$log" | tail -n 1 | awk '{print $3}') || true
      failed=$(grep -E '^# fail [0-9]+' "$log" | tail -n 1 | awk '{print $3}') || true
      ;;
    fuzz)
      passed=$((rc == 0 ? 1 : 0))
      failed=$((rc == 0 ? 0 : 1))
      rc=0
      ;;
  esac
  if [[ -z $passed || -z $failed ]]; then
    COUNT_DETAIL="$kind gave no result (exit $rc)"
    return 1
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  COUNT_DETAIL="$kind $passed passed, $failed failed"
  if ((rc != 0 && failed == 0)); then
    COUNT_DETAIL+=" (exit $rc)"
    return 1
  fi
  return 0
}

# Runs one test command in the foreground, its output shown and kept in
# log, then counts it (see count_results) and notes the counts, prefixed
# with label when one is given.
run_tests() {
  local kind=$1 label=$2 log=$3
  shift 3
  local rc=0
  "$@" 2>&1 | tee "$log" || rc=$?
  count_results "$kind" "$log" "$rc"
  rc=$?
  note "${label:+$label: }$COUNT_DETAIL"
  return "$rc"
}

# Test commands that run side by side: start_tests runs one in the
# background with its output in its log only; wait_tests waits for all of
# them in the order they started, shows each log and counts each run as
# run_tests does. Independent runs overlap their waits this way (most tests
# wait on sockets and timers more than they compute).
JOB_PIDS=()
JOB_KINDS=()
JOB_LOGS=()
JOB_LABELS=()
# Runs still going when the script ends (interrupted) end with it; timeout
# passes the signal on to the test runner.
trap 'if ((${#JOB_PIDS[@]} > 0)); then kill "${JOB_PIDS[@]}" 2>/dev/null || true; fi' EXIT
start_tests() {
  local kind=$1 label=$2 log=$3
  shift 3
  echo "--- started: ${label:-$kind} (log: ${log#"$ROOT"/})"
  ("$@" >"$log" 2>&1) &
  JOB_PIDS+=("$!")
  JOB_KINDS+=("$kind")
  JOB_LOGS+=("$log")
  JOB_LABELS+=("$label")
}
# The output of a finished run; of a fuzzer only its last status line, or
# the end of its log when it failed.
show_log() {
  local kind=$1 label=$2 log=$3 rc=$4
  echo "--- $label: exit $rc"
  if [[ $kind != fuzz ]]; then
    cat "$log"
  elif ((rc == 0)); then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  else
    tail -n 40 "$log"
    echo "$label FAILED; the input is in build/fuzz/findings/ (log: ${log#"$ROOT"/})"
  fi
}

wait_tests() {
  local i rc status=0 label
  for i in "${!JOB_PIDS[@]}"; do
    label=${JOB_LABELS[$i]}
    rc=0
    wait "${JOB_PIDS[$i]}" || rc=$?
    show_log "${JOB_KINDS[$i]}" "${label:-${JOB_KINDS[$i]}}" "${JOB_LOGS[$i]}" "$rc"
    count_results "${JOB_KINDS[$i]}" "${JOB_LOGS[$i]}" "$rc" || status=1
    note "${label:+$label: }$COUNT_DETAIL"
  done
  JOB_PIDS=() JOB_KINDS=() JOB_LOGS=() JOB_LABELS=()
  return "$status"
}

# Test files are named test_*.py, *_test.py or by area (01-lifecycle-start.py);
# other modules in the folders are helpers. start_pytest gives pytest the
# same patterns.
PYTHON_TEST_FILES='test_*.py *_test.py [0-9][0-9]-*.py'

# The Python test folders (of those given) that hold at least one test file.
python_test_dirs() {
  local dir
  for dir in "$@"; do
    if [[ -d $dir ]] && find "$dir" -type f \( -name 'test_*.py' -o -name '*_test.py' \
        -o -name '[0-9][0-9]-*.py' \) -print -quit | grep -q .; then
      printf '%s\n' "$dir"
    fi
  done
}

# Starts one pytest run in the background (see start_tests) on those of the
# folders that hold tests: start_pytest LABEL LOG [NAME=value...] -- FOLDER...
# The NAME=value words are its environment. Notes when there is nothing to
# run.
start_pytest() {
  local label=$1 log=$2 envs=() dirs=()
  shift 2
  while (($# > 0)) && [[ $1 != -- ]]; do
    envs+=("$1")
    shift
  done
  shift
  mapfile -t dirs < <(python_test_dirs "$@")
  if ((${#dirs[@]} == 0)); then
    note "$label: no Python tests"
    return 0
  fi
  # A hung test must not eat CI's whole budget.
  start_tests pytest "$label" "$log" env "${envs[@]}" timeout -k 10 "$PYTEST_TIMEOUT" \
    "$PY" -m pytest -q -rfE -p no:cacheprovider -o "python_files=$PYTHON_TEST_FILES" "${dirs[@]}"
}

# Configures and builds a preset; further arguments name the only targets to
# build (default: all).
configure_and_build() {
  local preset=$1
  shift
  local targets=()
  if (($# > 0)); then targets=(--target "$@"); fi
  echo "--- configure ($preset)"
  cmake --preset "$preset" || return 1
  echo "--- build ($preset${1:+: $*})"
  cmake --build --preset "$preset" "${targets[@]}" || return 1
}

# ---- set-up -----------------------------------------------------------------

banner "set-up"
start=$SECONDS
STAGE_DETAIL=""
setup_status=ok
if ! bash scripts/setup.sh; then
  # Nothing can be built without the packages.
  setup_status=ERROR
  note "installing Debian packages failed"
  STAGES=""
fi
# The JavaScript peers run with the release and asan stages only.
if [[ $setup_status == ok && -f package-lock.json &&
  (" $STAGES " == *" release "* || " $STAGES " == *" asan "*) ]]; then
  echo "--- npm ci"
  if ! npm ci --no-audit --no-fund; then
    # The stages still run; the peer tests that need these packages fail.
    setup_status=ERROR
    note "npm ci failed"
  fi
fi
# Python packages come from Debian, so the system interpreter runs the tests;
# another python3 earlier on PATH cannot see them.
PY=$(command -p -v python3 || true)
if [[ $setup_status == ok && -z $PY ]]; then
  setup_status=ERROR
  note "no python3 on the default PATH"
  STAGES=""
fi
echo "--- tools: $(cmake --version | head -n 1); $(g++ --version | head -n 1); python ${PY:-none}; $(nproc) cores"
mkdir -p "$LOG_DIR"
record set-up $((SECONDS - start)) "$setup_status" "$STAGE_DETAIL"

# ---- stages -----------------------------------------------------------------

# Lint: three checks, each one test; the files and findings are listed in the
# output. A check that cannot run makes the stage an error, the others still
# run.
stage_lint() {
  local status=0
  lint_format || status=1
  lint_tidy || status=1
  lint_thread_safety || status=1
  return "$status"
}

# Counts one lint check: passed when the tool exited 0, failed when it
# listed findings (shown, paths relative to the tree), an error otherwise.
# lint_result NAME EXIT_STATUS LOG FINDINGS
lint_result() {
  local name=$1 rc=$2 log=$3 findings=$4
  if ((rc == 0)); then
    total_passed=$((total_passed + 1))
    note "$name clean"
  elif [[ -n $findings ]]; then
    total_failed=$((total_failed + 1))
    note "$name: $(wc -l <<<"$findings") findings"
    printf '%s\n' "${findings//"$ROOT"\//}"
  else
    tail -n 40 "$log"
    note "$name failed without findings (exit $rc)"
    return 1
  fi
}

# The findings of a compiler or clang-tidy log: without colours and without
# the notes that explain them.
findings_of() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E "^/.*: (warning|error): ${2:-}" | sort -u || true
}

lint_format() {
  local list files=() unformatted=() f
  list=$(git ls-files '*.c' '*.cpp' '*.h') || { note "git ls-files failed"; return 1; }
  mapfile -t files <<<"$list"
  command -v clang-format >/dev/null || { note "no clang-format"; return 1; }
  echo "--- clang-format --dry-run --Werror ($(clang-format --version | head -n 1); ${#files[@]} files)"
  for f in "${files[@]}"; do
    [[ -f $f ]] || continue  # deleted in the work tree
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if ((${#unformatted[@]} == 0)); then
    total_passed=$((total_passed + 1))
    note "clang-format clean"
  else
    total_failed=$((total_failed + 1))
    note "clang-format: ${#unformatted[@]} files to reformat"
    echo "files that need clang-format (reformat with the command in .clang-format):"
    printf '  %s\n' "${unformatted[@]}"
  fi
}

# clang-tidy on src/ with the release build's compile commands (configured
# here, built by the release stage).
lint_tidy() {
  command -v run-clang-tidy >/dev/null || { note "no run-clang-tidy"; return 1; }
  echo "--- configure (release) for its compile commands"
  cmake --preset release >/dev/null || { note "release configure failed"; return 1; }
  echo "--- run-clang-tidy -j $JOBS on src/"
  local log=$LOG_DIR/lint-tidy.log rc=0
  run-clang-tidy -p build/release -quiet -j "$JOBS" "^$ROOT/src/" >"$log" 2>&1 || rc=$?
  lint_result clang-tidy "$rc" "$log" "$(findings_of "$log")"
}

# clang's thread-safety analysis: the library's objects compiled by clang
# with the annotations of src/state/sync.h checked (the thread-safety
# preset; g++ ignores them). Every file is compiled even after a finding, so
# the list is complete.
lint_thread_safety() {
  command -v clang++ >/dev/null || { note "no clang++"; return 1; }
  echo "--- thread-safety: clang++ -Wthread-safety on the library objects"
  local log=$LOG_DIR/lint-thread-safety.log rc=0
  { cmake --preset thread-safety && cmake --build --preset thread-safety -- -k 0; } >"$log" 2>&1 || rc=$?
  lint_result thread-safety "$rc" "$log" "$(findings_of "$log" '.*\[.*-Wthread-safety')"
}

stage_release() {
  configure_and_build release || { note "build failed"; return 1; }
  echo "--- ctest (release)"
  run_tests ctest "" "$LOG_DIR/release-ctest.log" ctest --preset release -j "$JOBS" --no-tests=error || return 1
  # The rest side by side. The packaging and binding tests run in a pytest
  # session of their own: their helpers would clash with the black-box ones.
  local lib=$ROOT/build/release/libbrelvane-mqtt.so daemon=$ROOT/build/release/daemon/brelvane-mqttd js
  start_pytest black-box "$LOG_DIR/release-blackbox.log" BV_LIB="$lib" -- tests/blackbox
  start_pytest peer "$LOG_DIR/release-peer.log" BV_LIB="$lib" BV_DAEMON="$daemon" -- tests/peer
  mapfile -t js < <(find tests/peer -name '*.test.mjs' | sort)
  if ((${#js[@]} > 0)); then
    start_tests node "node peers" "$LOG_DIR/release-node.log" env BV_DAEMON="$daemon" \
      timeout -k 10 "$PYTEST_TIMEOUT" node --test "${js[@]}"
  fi
  start_pytest "packaging and binding" "$LOG_DIR/release-packaging.log" BV_LIB="$lib" \
    BV_BUILD_DIR="$ROOT/build/release" -- tests/packaging bindings/python/tests
  wait_tests
}

# What the asan stage builds: ctest's programs and the objects its layer
# check reads, the library the Python tests load and the programs the peer
# tests run (the broker and the password file tool).
ASAN_TARGETS=(brelvane-mqtt brelvane-mqttd brelvane-passwd unit_tests integration_tests
  c_header_test layer_fixture)
SANITIZER_REPORTS=$LOG_DIR/sanitizer-reports

# Counts one test for the sanitizer reports the runs left in the folder
# (log_path): passed when there are none, failed with each one shown.
check_sanitizer_reports() {
  local dir=$1 reports=() f
  mapfile -t reports < <(find "$dir" -type f | sort)
  if ((${#reports[@]} == 0)); then
    total_passed=$((total_passed + 1))
    note "no sanitizer reports"
    return 0
  fi
  total_failed=$((total_failed + 1))
  note "${#reports[@]} sanitizer reports"
  for f in "${reports[@]}"; do
    echo "--- sanitizer report ${f#"$ROOT"/}"
    cat "$f"
  done
}

stage_asan() {
  configure_and_build asan "${ASAN_TARGETS[@]}" || { note "build failed"; return 1; }
  echo "--- ctest (asan)"
  run_tests ctest "" "$LOG_DIR/asan-ctest.log" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset asan -j "$JOBS" --no-tests=error || return 1
  # Every instrumented process writes its reports into one folder, so a
  # report of a program that a test killed, or that ended without anyone
  # reading its output, is still seen.
  local reports=$SANITIZER_REPORTS
  rm -rf "$reports"
  mkdir -p "$reports"
  local ubsan=UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
  local program=ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$reports/asan
  local interpreter=ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$reports/asan
  local lib=$ROOT/build/asan/libbrelvane-mqtt.so daemon=$ROOT/build/asan/daemon/brelvane-mqttd
  local runtime js
  runtime=$(g++ -print-file-name=libasan.so)
  # The interpreter is not instrumented: ASan's runtime must be loaded
  # first, and the interpreter's own allocations are not leak-checked. The
  # programs the tests start get neither (tests/blackbox/bvfixtures.py):
  # the daemon is checked for leaks too.
  local python=(LD_PRELOAD="$runtime" "$interpreter" BV_CHILD_ASAN_OPTIONS="${program#*=}"
    "$ubsan" BV_LIB="$lib" BV_DAEMON="$daemon")
  start_pytest black-box "$LOG_DIR/asan-pytest.log" "${python[@]}" -- tests/blackbox
  start_pytest peer "$LOG_DIR/asan-peer.log" "${python[@]}" -- tests/peer
  mapfile -t js < <(find tests/peer -name '*.test.mjs' | sort)
  if ((${#js[@]} > 0)); then
    start_tests node "node peers" "$LOG_DIR/asan-node.log" env "$program" "$ubsan" \
      BV_DAEMON="$daemon" timeout -k 10 "$PYTEST_TIMEOUT" node --test "${js[@]}"
  fi
  local status=0
  wait_tests || status=1
  # Then the bridges, as their own stage runs them, with no other test
  # starting brokers on loopback ports meanwhile. Their edge hosts are
  # interpreters that load the library (tests/bridge/conftest.py); the
  # brokers the tests start get no preload.
  start_pytest bridge "$LOG_DIR/asan-bridge.log" BV_EDGE_PRELOAD="$runtime" "$interpreter" \
    "$ubsan" BV_LIB="$lib" BV_DAEMON="$daemon" -- tests/bridge
  wait_tests || status=1
  check_sanitizer_reports "$reports"
  return "$status"
}

stage_tsan() {
  # Only the integration tests run here; building the rest under TSan would
  # cost minutes for nothing.
  configure_and_build tsan integration_tests || { note "build failed"; return 1; }
  echo "--- ctest (tsan, integration)"
  run_tests ctest "" "$LOG_DIR/tsan-ctest.log" env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --preset tsan -L integration -j "$JOBS" --no-tests=error
}

# Builds the fuzz targets, replays their committed corpora (ctest -L fuzz),
# then fuzzes each target from its corpus for BV_FUZZ_SECONDS, JOBS targets
# at a time (each fuzzer uses one core). New inputs go to
# build/fuzz/corpus/<target>, never into fuzz/corpus; a crashing input is
# saved in build/fuzz/findings/. Each target's run counts as one test.
stage_fuzz() {
  local seconds=${BV_FUZZ_SECONDS:-20}
  if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
    note "BV_FUZZ_SECONDS must be a positive number of seconds, not '$seconds'"
    return 1
  fi
  configure_and_build fuzz || { note "build failed"; return 1; }
  echo "--- ctest (fuzz: corpus replay)"
  run_tests ctest "" "$LOG_DIR/fuzz-ctest.log" ctest --preset fuzz -j "$JOBS" --no-tests=error || return 1

  local targets=() target args detail=$STAGE_DETAIL passed=$total_passed failed=$total_failed
  mapfile -t targets < <(find fuzz -maxdepth 1 -name 'fuzz_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
  echo "--- fuzzing ${#targets[@]} targets, $seconds s each"
  for target in "${targets[@]}"; do
    mkdir -p "build/fuzz/corpus/$target" build/fuzz/findings
    args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="build/fuzz/findings/$target-")
    if [[ -f fuzz/$target.dict ]]; then args+=(-dict="fuzz/$target.dict"); fi
    # Generous slack: libFuzzer checks the time limit only between inputs.
    start_tests fuzz "$target" "$LOG_DIR/fuzz-$target.log" timeout -k 10 $((seconds + 120)) \
      "build/fuzz/fuzz/$target" "${args[@]}" "build/fuzz/corpus/$target" "fuzz/corpus/$target"
    if ((${#JOB_PIDS[@]} >= JOBS)); then wait_tests; fi
  done
  wait_tests
  # One line for all the targets instead of one per target.
  STAGE_DETAIL=$detail
  note "fuzzing $((total_passed - passed)) passed, $((total_failed - failed)) failed (${seconds} s each)"
  return 0
}

# The bridges against real upstreams: the library and the program. Kept
# under ten minutes; the tests run one at a time, as each starts brokers.
stage_bridge() {
  configure_and_build release brelvane-mqtt brelvane-mqttd || { note "build failed"; return 1; }
  start_pytest bridge "$LOG_DIR/bridge-pytest.log" BV_LIB="$ROOT/build/release/libbrelvane-mqtt.so" \
    BV_DAEMON="$ROOT/build/release/daemon/brelvane-mqttd" -- tests/bridge
  wait_tests
}

run_stage() {
  case $1 in
    bridge) stage_bridge ;;
    lint) stage_lint ;;
    release) stage_release ;;
    asan) stage_asan ;;
    tsan) stage_tsan ;;
    fuzz) stage_fuzz ;;
  esac
}

for stage in $STAGES; do
  banner "$stage"
  start=$SECONDS
  failed_before=$total_failed
  STAGE_DETAIL=""
  # Called in a condition so that one failing stage cannot end the script
  # (errexit is off inside); each stage checks its own steps.
  if ! run_stage "$stage"; then
    status=ERROR
  elif ((total_failed > failed_before)); then
    status=FAIL
  else
    status=ok
  fi
  record "$stage" $((SECONDS - start)) "$status" "$STAGE_DETAIL"
  echo "--- $stage: $status in $((SECONDS - start)) s"
done

# ---- summary ----------------------------------------------------------------

banner "summary"
printf '%s\n' "${summary[@]}"
if ((stage_errors > 0)); then
  echo "$stage_errors stage(s) could not complete; logs in ${LOG_DIR#"$ROOT"/}"
fi
echo "$total_passed passed, $total_failed failed"
if ((total_failed > 0 || stage_errors > 0)); then
  exit 1
fi
exit 0
