#!/usr/bin/env bash
# A fleet of programs (FLEET, default 50), each in a network namespace of its own with its
# device-services and board simulators, on a bridge to one mosquitto, through three faults of
# OUTAGE seconds (default 60) while the boards keep reporting (one report every INTERVAL s, default
# 1): the broker stopped, the broker SIGKILLed, and a silent cut (the broker up, every port of the
# bridge dropping all frames). FAULTS picks some of stop,kill,cut. Each fault runs once with the
# defaults and once with the fleet settings (RECONNECT and REPLAY, JSON, default
# {"minDelay":10,"maxDelay":120,"jitter":true} and {"startDelayMax":30,"rate":20}), printed side by
# side: the CONNECTs after the return (most within one second, spread), the replay's messages per
# second at the broker, the time until every device has caught up, and sent / live / history /
# lost / duplicated reports (bench/fleet.py). As root; the bridge lives in a network namespace of
# the benchmark's own, every namespace and process it made ends with it. A short try:
# FAULTS=stop FLEET=10 OUTAGE=20 bench/fleet.sh (KEEP=1 keeps the programs' files and logs).
# Last full run (50 programs, 60 s, a loaded 2-core host), defaults against fleet settings: CONNECTs
# after the return spread over 0.5 / 111.0 s (stop), 0.3 / 108.7 s (kill), 2.7 / 33.3 s (cut),
# most in one second 50 / 4, 50 / 3, 38 / 11; replay peak at the broker 1319 / 143, 2443 / 100,
# 1464 / 153 msg/s (at most 1000 allowed); every device caught up 6.9 / 127.4, 3.0 / 136.6,
# 4.3 / 61.7 s after the return; 0 lost and 0 duplicated in all six runs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  [ -f "${BUILD_DIR:-build}/build.ninja" ] || scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target zelvo-user-app zelvo-devsim >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi

BUILD=$PWD/${BUILD_DIR:-build}
dir=$(mktemp -d)
# The driver ends its processes and deletes its namespaces itself; this only catches what a killed
# driver left: the ids it wrote down whose process is still in this benchmark's network namespace
# or one of its own (an id used again since is someone else's).
prefix=zfleet$$
cleanup() {
  local pid ns ours
  ours=$(readlink /proc/$$/ns/net)
  while read -r pid; do
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
    if [ "$ns" = "$ours" ] || ip netns identify "$pid" 2>/dev/null | grep -q "^$prefix-"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$dir/pids"
  for ns in $(ip netns list | grep -o "^$prefix-[0-9]*"); do ip netns del "$ns"; done
  if [ -n "${KEEP:-}" ]; then echo "files kept in $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT
: >"$dir/pids"
reconnect='{"minDelay": 10, "maxDelay": 120, "jitter": true}'
replay='{"startDelayMax": 30, "rate": 20}'
python3 bench/fleet.py --dir "$dir" --build "$BUILD" --prefix "$prefix" --pids "$dir/pids" \
  --fleet "${FLEET:-50}" --faults "${FAULTS:-stop,kill,cut}" --outage "${OUTAGE:-60}" \
  --interval "${INTERVAL:-1}" --reconnect "${RECONNECT:-$reconnect}" --replay "${REPLAY:-$replay}"
