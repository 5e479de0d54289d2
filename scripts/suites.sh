# Sourced by scripts/test: runs suites, keeps each one's whole output, and tallies them.
# shellcheck shell=bash
#   suite NAME LIMIT COMMAND...
#                           runs one suite and counts it: passed or failed by its exit code,
#                           77 when it could run nothing here; every "skip NAME: WHY" line of
#                           its output is a run it skipped. It is stopped after LIMIT seconds (on
#                           a real machine; scaled where everything runs slower), as every
#                           command is stopped (tests/wine/limits.py), and that is said for it.
#                           Its whole output goes into $suites_logs/FILE.log, FILE being NAME
#                           made fit for a file name (suite_log NAME)
#   suites_end              prints the skipped runs, each with its reason, the last lines of each
#                           failed suite's log, the failed suites one a line with their log, and
#                           "suites: N passed, N failed, N skipped"; answers 1 when any failed
#   start_32bit_runs FILE   starts the runs that need 32-bit code, listed in FILE (tests/runs-32bit),
#                           side by side where 32-bit code runs (the router says where: here, or
#                           one emulated machine), in the background while the suites above run
#                           here; each one's output goes into $suites_logs/32-bit/NAME.log and its
#                           exit code into NAME.code there (in the checkout, which the emulated
#                           machine may write)
#   count_32bit_runs        waits for them (showing how far each has got: scripts/progress), then
#                           counts each as a suite, its output shown as it was
# suites_logs is build/logs unless the script that sources this sets it first (tests/skip-path
# and tests/stopping run runners of their own); it is emptied here, so that it holds this run's
# logs alone.
# The suites' output passes through tee, which ignores Ctrl-C: a suite stopped so still has
# somewhere to write while it removes what it made.
suites_passed=0
suites_failed=0
suites_names=()
suites_failed_logs=()
suites_skips=()
suites_logs=${suites_logs:-build/logs}
rm -rf "$suites_logs"
mkdir -p "$suites_logs"
# Ctrl-C ends the run once the suite it stopped has removed what it made; any way out stops
# the batch of 32-bit runs.
trap 'exit 130' INT
trap suites_exit EXIT

suite_log() {  # NAME: the path of its log
  local file=${1,,}
  file=${file//\'/}
  file=$(printf '%s' "$file" | tr -cs 'a-z0-9_.' '-')
  file=${file#-}
  echo "$suites_logs/${file%-}.log"
}

suite() {
  local name=$1 seconds=$2
  shift 2
  suite_counted "$name" /usr/bin/python3 tests/wine/front.py within "$seconds" --name "$name" -- "$@"
}

# Runs COMMAND as the suite NAME and counts it, with no limit of its own: suite's, and the
# replay of a 32-bit run, which had its limit in the batch.
suite_counted() {  # NAME COMMAND...
  local name=$1 code line began log
  shift
  log=$(suite_log "$name")
  echo
  echo "== $name"
  began=$(date +%s)
  "$@" 2>&1 | (trap '' INT; exec tee "$log")
  code=${PIPESTATUS[0]}
  # A run replayed from the batch has said its own time.
  [ "$1" = replay_32bit_run ] || echo "($name: $(($(date +%s) - began)) s)" | tee -a "$log"
  while IFS= read -r line; do
    line=${line#skip }
    # A run skipped as a whole is named by its title already.
    [[ $line == "$name: "* ]] || line="$name: $line"
    suites_skips+=("$line")
  done < <(grep '^skip ' "$log")
  # 77 says it ran nothing; without a line saying what it skipped and why, that is a failure.
  if [ "$code" = 77 ] && ! grep -q '^skip ' "$log"; then
    echo "$name: ran nothing (exit 77) and said no skip" | tee -a "$log"
    code=1
  fi
  case $code in
    0) suites_passed=$((suites_passed + 1)) ;;
    77) ;;
    *) suites_failed=$((suites_failed + 1)); suites_names+=("$name"); suites_failed_logs+=("$log") ;;
  esac
}

suites_end() {
  local i
  echo
  if [ "${#suites_skips[@]}" -gt 0 ]; then
    echo "skipped, each with its reason:"
    printf '  %s\n' "${suites_skips[@]}"
  fi
  if [ "$suites_failed" -gt 0 ]; then
    for i in "${!suites_names[@]}"; do
      echo "the last lines of ${suites_names[$i]} (${suites_failed_logs[$i]}):"
      tail -n 20 "${suites_failed_logs[$i]}" | sed 's/^/    /'
    done
    echo "failed, each with its whole output:"
    for i in "${!suites_names[@]}"; do
      echo "  ${suites_names[$i]}: ${suites_failed_logs[$i]}"
    done
  fi
  echo "suites: $suites_passed passed, $suites_failed failed, ${#suites_skips[@]} skipped"
  [ "$suites_failed" -eq 0 ]
}

runs_32bit_pid=
runs_32bit_dir=
runs_32bit_began=
runs_32bit_names=()
runs_32bit_titles=()

start_32bit_runs() {
  runs_32bit_dir=$suites_logs/32-bit
  local name limit title longest=0 each=()
  while IFS=$'\t' read -r name limit title _; do
    case $name in ''|'#'*) continue ;; esac
    runs_32bit_names+=("$name")
    runs_32bit_titles+=("$title")
    each+=(--each "$title")
    [ "$limit" -le "$longest" ] || longest=$limit
  done <"$1"
  mkdir -p "$runs_32bit_dir"
  # Where none runs, the router reports each by its title as skipped (or failed), and runs nothing.
  # In a session of its own, stopped as a whole if this run ends first (a background job would
  # otherwise outlive an interrupted run: it ignores Ctrl-C). Its limit lies past the longest
  # run's and the grace of that run's stop, so that a run that hangs is named by its own.
  setsid /usr/bin/python3 tests/wine/front.py run32 --memory 12G --times --time-limit "$((longest + 120))" \
    --name "the runs that need 32-bit code" "${each[@]}" -- scripts/side-by-side "$runs_32bit_dir" "$1" \
    >"$runs_32bit_dir/batch.log" 2>&1 &
  runs_32bit_pid=$!
  runs_32bit_began=$(date +%s)
}

# Called by the trap, which shellcheck does not follow: its lines are reached.
# shellcheck disable=SC2317
suites_exit() {
  [ -n "$runs_32bit_pid" ] || return 0
  kill -TERM -- "-$runs_32bit_pid" 2>/dev/null && wait "$runs_32bit_pid"
  runs_32bit_pid=
}

count_32bit_runs() {
  local i batch=0
  echo
  echo "(the suites here done; waiting for the runs that need 32-bit code, $(($(date +%s) - runs_32bit_began)) s" \
       "after they began)"
  /usr/bin/python3 scripts/progress "$runs_32bit_pid" "$runs_32bit_dir" "$runs_32bit_began" "${runs_32bit_names[@]}"
  wait "$runs_32bit_pid" || batch=$?
  runs_32bit_pid=
  echo
  echo "== the runs that need 32-bit code ($runs_32bit_dir/batch.log)"
  cat "$runs_32bit_dir/batch.log"
  for i in "${!runs_32bit_names[@]}"; do
    suite_counted "${runs_32bit_titles[$i]}" replay_32bit_run "$runs_32bit_dir" "${runs_32bit_names[$i]}" \
      "${runs_32bit_titles[$i]}" "$batch"
  done
}

replay_32bit_run() {  # DIR NAME TITLE BATCH-EXIT-CODE
  if [ -f "$1/$2.code" ]; then
    cat "$1/$2.log" 2>/dev/null
    return "$(cat "$1/$2.code")"
  fi
  # Not run: the router's line for it, where it reported the whole batch as skipped (or failed).
  local line
  while IFS= read -r line; do
    case $line in "skip $3: "*|"FAIL $3: "*) echo "$line"; return "$4" ;; esac
  done <"$1/batch.log"
  cat "$1/$2.log" 2>/dev/null
  echo "$2: no exit code: its run ended before it did (the output is above)"
  return 1
}
