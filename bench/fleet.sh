#!/usr/bin/env bash
# A fleet of programs (FLEET, default 50), each in a network namespace of its own with its
# device-services and board simulators, on a bridge to one mosquitto, through a broker stop of
# OUTAGE seconds (default 60) while the boards keep reporting (one report every INTERVAL s, default
# 1): once with the defaults and once with the fleet settings (RECONNECT and REPLAY, JSON, default
# {"minDelay":5,"maxDelay":60,"jitter":true} and {"startDelayMax":30,"rate":20}). Prints side by
# side the CONNECTs after the return, the replay's messages per second at the broker, and sent /
# live / history / lost / duplicated reports (bench/fleet.py). As root; the bridge lives in a network
# namespace of the benchmark's own, every namespace and process it made ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  [ -f "${BUILD_DIR:-build}/build.ninja" ] || scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target zelvo-user-app zelvo-devsim >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi

BUILD=$PWD/${BUILD_DIR:-build}
dir=$(mktemp -d)
# The driver deletes its namespaces itself; these lines only catch what a killed driver left.
prefix=zfleet$$
trap 'for ns in $(ip netns list | grep -o "^$prefix-[0-9]*"); do ip netns del "$ns"; done; rm -rf "$dir"' EXIT
reconnect='{"minDelay": 5, "maxDelay": 60, "jitter": true}'
replay='{"startDelayMax": 30, "rate": 20}'
python3 bench/fleet.py --dir "$dir" --build "$BUILD" --prefix "$prefix" --fleet "${FLEET:-50}" \
  --outage "${OUTAGE:-60}" --interval "${INTERVAL:-1}" --reconnect "${RECONNECT:-$reconnect}" \
  --replay "${REPLAY:-$replay}"
