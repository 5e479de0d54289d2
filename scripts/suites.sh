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

# The runs that need 32-bit code go side by side to where 32-bit code runs (machine32 says
# where: here, or one emulated machine), in the background while the suites above run here:
#   suites_32bit DIR NAME COMMAND [NAME COMMAND]...
#                           starts them; each COMMAND (a shell command line) runs at once with
#                           the others, its output into DIR/NAME.log and its exit code into
#                           DIR/NAME.code (DIR in the checkout, which the emulated machine may
#                           write)
#   suite_32bit NAME TITLE  waits for them (showing how far each has got), then counts NAME's
#                           run as the suite TITLE, its output shown as it was
suites_32bit_pid=
suites_32bit_dir=
suites_32bit_began=
suites_32bit_names=()

suites_32bit() {
  suites_32bit_dir=$1
  shift
  local i
  for ((i = 1; i < $#; i += 2)); do suites_32bit_names+=("${!i}"); done
  rm -rf "$suites_32bit_dir"
  mkdir -p "$suites_32bit_dir"
  /usr/bin/python3 tests/wine/winetest.py run32 --memory 12G --times --say "the runs that need 32-bit code" -- \
    bash -c '. scripts/suites.sh && suites_side_by_side "$@"' side-by-side "$suites_32bit_dir" "$@" \
    >"$suites_32bit_dir/machine.log" 2>&1 &
  suites_32bit_pid=$!
  suites_32bit_began=$(date +%s)
}

suites_side_by_side() {  # where 32-bit code runs
  local dir=$1 started where=here
  [ "${GLIMLNCH_IN_VM:-}" = 1 ] && where="in the emulated machine"
  shift
  while [ $# -ge 2 ]; do
    (
      started=$(date +%s)
      PYTHONUNBUFFERED=1 bash -c "$2" >"$dir/$1.log" 2>&1
      code=$?
      echo "($1: $(($(date +%s) - started)) s $where, side by side with the others)" >>"$dir/$1.log"
      echo "$code" >"$dir/$1.code"
    ) &
    shift 2
  done
  wait
}

suite_32bit() {
  if [ -n "$suites_32bit_pid" ]; then
    echo
    echo "(the suites here done; waiting for the runs that need 32-bit code, $(($(date +%s) - suites_32bit_began)) s" \
         "after they began)"
    # How far each of them has got, from the logs they write as they go.
    /usr/bin/python3 tests/wine/winetest.py progress "$suites_32bit_pid" "$suites_32bit_dir" "$suites_32bit_began" \
      "${suites_32bit_names[@]}"
    wait "$suites_32bit_pid"
    suites_32bit_pid=
    echo
    echo "== the runs that need 32-bit code"
    cat "$suites_32bit_dir/machine.log"
  fi
  suite "$2" suites_replay "$suites_32bit_dir" "$1"
}

suites_replay() {
  cat "$1/$2.log" 2>/dev/null
  if [ ! -f "$1/$2.code" ]; then
    echo "$2: no exit code: its run ended before it did (the output is above)"
    return 1
  fi
  return "$(cat "$1/$2.code")"
}
