# Sourced by scripts/test: runs suites and tallies them.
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
  local name=$1 code line
  shift
  echo
  echo "== $name"
  "$@" 2>&1 | tee "$suites_log"
  code=${PIPESTATUS[0]}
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
