#!/usr/bin/env bash
# sysgraph_run against this host: answers compare with /proc, subscriptions print N lines, errors
# print the error map and exit 1, bad usage exits 2.
set -euo pipefail
run=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

btime=$(awk '$1 == "btime" { print $2 }' /proc/stat)
out=$(echo '{ kernel_stats { btime } }' | "$run")
[ "$out" = "{\"data\":{\"kernel_stats\":{\"btime\":$btime}}}" ] || fail "btime: $out"

kb=$(awk '$1 == "MemTotal:" { print $2 }' /proc/meminfo)
out=$(echo '{ meminfo { mem_total swap_total } }' | "$run")
grep -q "\"mem_total\":$((kb * 1024))[,}]" <<<"$out" || fail "mem_total: $out"
grep -q '^{"data":{"meminfo":{"mem_total":[0-9]*,"swap_total":[0-9]*}}}$' <<<"$out" \
  || fail "meminfo keys not sorted: $out"

cores=$(grep -c '^processor' /proc/cpuinfo)
out=$(echo '{ cpu { num_cores } }' | "$run")
[ "$out" = "{\"data\":{\"cpu\":{\"num_cores\":$cores}}}" ] || fail "num_cores: $out"

lines=$(echo 'subscription { load_average(interval_ms: 10) { max } }' | "$run" --events 3 | wc -l)
[ "$lines" -eq 3 ] || fail "expected 3 events, got $lines"
lines=$(echo 'subscription { host(interval_ms: 10) { page_size } }' | "$run" | wc -l)
[ "$lines" -eq 1 ] || fail "expected 1 event by default, got $lines"

set +e
out=$(echo '{ meminfo { ' | "$run"); status=$?
set -e
[ "$status" -eq 1 ] || fail "parse error exit $status"
grep -q '^{"error":\[{' <<<"$out" || fail "parse error: $out"

set +e
out=$(echo 'subscription { kernel_stats(interval_ms: 0) { ctxt } }' | "$run" --events 5); status=$?
set -e
[ "$status" -eq 1 ] || fail "interval 0 exit $status"
[ "$(wc -l <<<"$out")" -eq 1 ] || fail "interval 0 printed more than one line: $out"

set +e
echo '{ host { page_size } }' | "$run" --events 0 >/dev/null 2>&1; status=$?
set -e
[ "$status" -eq 2 ] || fail "--events 0 exit $status"
echo ok
