#!/usr/bin/env bash
# sysgraph_run and the GPU library from outside: with none installed `nvidia` is null, its
# subscription ends without an event and the provider's error is logged; with the stand-in library
# found by its file name through LD_LIBRARY_PATH the GPUs of a scenario are answered.
set -euo pipefail
run=$1
fake_dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
provider_line='The NVML context provider failed to initialize the NVML library. Received error: '

if ldconfig -p | grep -q 'libnvidia-ml\.so\.1'; then
  echo "a GPU library is installed on this machine: the missing-library runs are skipped" >&2
else
  out=$(echo '{ nvidia { count } }' | env -u LD_LIBRARY_PATH "$run" 2>"$work/err")
  [ "$out" = '{"data":{"nvidia":null}}' ] || fail "no library: $out"
  grep -qF "${provider_line}libnvidia-ml.so.1: cannot open shared object file" "$work/err" \
    || fail "no library, log: $(cat "$work/err")"

  out=$(echo 'subscription { nvidia(interval_ms: 10) { count } }' \
    | env -u LD_LIBRARY_PATH "$run" --events 3 2>"$work/err")
  [ -z "$out" ] || fail "no library, subscription printed: $out"
  grep -qF "$provider_line" "$work/err" || fail "no library, subscription log: $(cat "$work/err")"
fi

cat >"$work/scenario" <<'SCENARIO'
count 2
gpu0.uuid GPU-0
gpu0.name Stand-in\xff
gpu0.fans 20,30
gpu0.temperature 50
gpu1.handle.rc 15
SCENARIO
export LD_LIBRARY_PATH=$fake_dir ZELK_FAKE_NVML=$work/scenario
out=$(echo '{ nvidia { count devices { uuid name fan_speeds temperature } } }' | "$run")
expected='{"data":{"nvidia":{"count":2,"devices":[{"fan_speeds":[20,30],"name":"Stand-in\ufffd",'
expected+='"temperature":50,"uuid":"GPU-0"}]}}}'
[ "$out" = "$(printf '%s' "$expected" | sed 's/\\ufffd/\xef\xbf\xbd/')" ] || fail "fake: $out"

lines=$(echo 'subscription { nvidia(interval_ms: 10) { count } }' | "$run" --events 3 | wc -l)
[ "$lines" -eq 3 ] || fail "fake subscription: expected 3 events, got $lines"

echo 'count.rc 9' >"$work/scenario"
set +e
out=$(echo '{ nvidia { count } }' | "$run"); status=$?
set -e
[ "$status" -eq 1 ] || fail "driver not loaded exit $status: $out"
grep -qF '"message":"NVIDIA driver is not loaded","path":["nvidia","count"]' <<<"$out" \
  || fail "driver not loaded: $out"
echo ok
