#!/usr/bin/env bash
# One step of `make test`: runs a command with its whole output in
# build/logs/NAME.log and prints a single line for it: the name, a dot for
# every 10 seconds it runs, ok or FAILED, the time and what its test runner
# counted. A failed step prints the end of its log and stops `make test`.
#
#   tools/step.sh begin            forget the counts of an earlier run
#   tools/step.sh NAME CMD ARG...  run one step
#   tools/step.sh end              the closing line: counts and time of all steps
set -u
logs=build/logs
totals=$logs/totals

case "$1" in
  begin)
    rm -rf "$logs"; mkdir -p "$logs"; date +%s >"$logs/start"; : >"$totals"; exit 0 ;;
  end)
    start=$(cat "$logs/start" 2>/dev/null || date +%s)
    read -r passed failed skipped < <(awk '{p += $1; f += $2; s += $3} END {print p+0, f+0, s+0}' "$totals")
    echo "all steps passed in $(( $(date +%s) - start )) s; logs in $logs/"
    echo "morvel: $passed passed, $failed failed, $skipped skipped"
    exit 0 ;;
esac

name=$1; shift
mkdir -p "$logs"
log=$logs/$name.log
start=$(date +%s)
printf '%-16s' "$name"
"$@" >"$log" 2>&1 &
pid=$!
dots=0
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.5
  elapsed=$(( $(date +%s) - start ))
  while (( elapsed / 10 > dots )); do printf '.'; dots=$(( dots + 1 )); done
done
wait "$pid"
rc=$?
elapsed=$(( $(date +%s) - start ))

# What the step's runners counted: the sum of pytest's closing lines,
# ctest's summary, the crash soak's rounds and losses.
count() {  # count WORD: the sum of "N WORD" over pytest's closing lines
  grep -E '^[0-9]+ (passed|failed)|^=+ .*[0-9]+ (passed|failed)' "$log" |
    grep -oE "[0-9]+ $1" | awk '{s += $1} END {if (NR) print s}'
}
passed=$(count passed); failed=$(count failed); skipped=$(count skipped)
summary=""
[ -n "$passed$failed" ] && summary="${passed:-0} passed, ${failed:-0} failed${skipped:+, $skipped skipped}"
# ctest: "100% tests passed out of N" or "90% tests passed, 3 tests failed out of N".
ctest=$(grep -E 'tests passed(, [0-9]+ tests failed)? out of [0-9]+' "$log" | tail -n 1)
if [ -n "$ctest" ]; then
  total=$(grep -oE 'out of [0-9]+' <<<"$ctest" | grep -oE '[0-9]+')
  failed=$(grep -oE '[0-9]+ tests failed' <<<"$ctest" | grep -oE '[0-9]+' || echo 0)
  passed=$(( total - failed ))
  summary="$passed passed, $failed failed"
fi
losses=$(grep -oE 'losses=[0-9]+' "$log" | grep -oE '[0-9]+' | awk '{s += $1} END {if (NR) print s}')
rounds=$(grep -oE 'rounds=[0-9]+' "$log" | grep -oE '[0-9]+' | awk '{s += $1} END {if (NR) print s}')
if [ -n "$rounds" ] && [ -z "$summary" ]; then
  summary="$rounds kill rounds, $losses with losses"
fi
echo "${passed:-0} ${failed:-0} ${skipped:-0}" >>"$totals"

if [ "$rc" -eq 0 ]; then
  printf ' ok %4d s%s\n' "$elapsed" "${summary:+  ($summary)}"
  exit 0
fi
printf ' FAILED after %d s (exit %d)%s\n' "$elapsed" "$rc" "${summary:+  ($summary)}"
echo "---- last 60 lines of $log ----"
tail -n 60 "$log"
exit "$rc"
