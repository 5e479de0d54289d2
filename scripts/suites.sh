# Sourced by scripts/test: runs suites and tallies them.
# shellcheck shell=bash
#   suite NAME COMMAND...   runs one suite and counts it: passed or failed by its exit code,
#                           77 when it could run nothing here; every "skip NAME: WHY" line of
#                           its output is a run it skipped
#   suites_end              prints the skipped runs, each with its reason, the failed suites,
#                           and "suites: N passed, N failed, N skipped"; answers 1 when any failed
suites_passed=0
suites_failed=0
suites_names=()
suites_skips=()
suites_log=$(mktemp /tmp/glimlnch-suite.XXXXXX)

suite() {
  local name=$1 code line began
  shift
  echo
  echo "== $name"
  began=$(date +%s)
  "$@" 2>&1 | tee "$suites_log"
  code=${PIPESTATUS[0]}
  # A run replayed from the emulated machine has said its own time.
  [ "$1" = suites_replay ] || echo "($name: $(($(date +%s) - began)) s)"
  while IFS= read -r line; do
    suites_skips+=("$name: ${line#skip }")
  done < <(grep '^skip ' "$suites_log")
  case $code in
    0) suites_passed=$((suites_passed + 1)) ;;
    77) ;;
    *) suites_failed=$((suites_failed + 1)); suites_names+=("$name") ;;
  esac
}

suites_end() {
  rm -f "$suites_log"
  echo
  if [ "${#suites_skips[@]}" -gt 0 ]; then
    echo "skipped, for want of 32-bit code on this machine:"
    printf '  %s\n' "${suites_skips[@]}"
  fi
  [ "$suites_failed" -eq 0 ] || echo "failed: ${suites_names[*]}"
  echo "suites: $suites_passed passed, $suites_failed failed, ${#suites_skips[@]} skipped"
  [ "$suites_failed" -eq 0 ]
}

# The runs that need 32-bit code, where this kernel runs none, go side by side into one emulated
# machine, which works in the background while the suites above run here:
#   suites_in_vm DIR NAME COMMAND [NAME COMMAND]...
#                           starts that machine; in it each COMMAND (a shell command line) runs
#                           at once with the others, its output into DIR/NAME.log and its exit
#                           code into DIR/NAME.code (DIR in the checkout, which it may write)
#   suite_from_vm NAME TITLE
#                           waits for the machine (showing how far each of its suites has got),
#                           then counts NAME's run as the suite TITLE,
#                           its output shown as it was
suites_vm_pid=
suites_vm_dir=
suites_vm_began=
suites_vm_names=()

suites_in_vm() {
  suites_vm_dir=$1
  shift
  local i
  for ((i = 1; i < $#; i += 2)); do suites_vm_names+=("${!i}"); done
  rm -rf "$suites_vm_dir"
  mkdir -p "$suites_vm_dir"
  /usr/bin/python3 tests/wine/winetest.py vm --memory 12G --times -- \
    bash -c '. scripts/suites.sh && suites_side_by_side "$@"' side-by-side "$suites_vm_dir" "$@" \
    >"$suites_vm_dir/machine.log" 2>&1 &
  suites_vm_pid=$!
  suites_vm_began=$(date +%s)
}

suites_side_by_side() {  # in the emulated machine
  local dir=$1 started
  shift
  while [ $# -ge 2 ]; do
    (
      started=$(date +%s)
      PYTHONUNBUFFERED=1 bash -c "$2" >"$dir/$1.log" 2>&1
      code=$?
      echo "($1: $(($(date +%s) - started)) s in the emulated machine, side by side with the others)" >>"$dir/$1.log"
      echo "$code" >"$dir/$1.code"
    ) &
    shift 2
  done
  wait
}

suite_from_vm() {
  if [ -n "$suites_vm_pid" ]; then
    echo
    echo "(the suites here done; waiting for the emulated machine, $(($(date +%s) - suites_vm_began)) s after it began)"
    # How far each of its suites has got, from the logs it writes as it goes.
    /usr/bin/python3 tests/wine/winetest.py progress "$suites_vm_pid" "$suites_vm_dir" "$suites_vm_began" \
      "${suites_vm_names[@]}"
    wait "$suites_vm_pid"
    suites_vm_pid=
    echo
    echo "== the emulated machine"
    cat "$suites_vm_dir/machine.log"
  fi
  suite "$2" suites_replay "$suites_vm_dir" "$1"
}

suites_replay() {
  cat "$1/$2.log" 2>/dev/null
  if [ ! -f "$1/$2.code" ]; then
    echo "$2: no exit code: the emulated machine ended before the run did (its output is above)"
    return 1
  fi
  return "$(cat "$1/$2.code")"
}
