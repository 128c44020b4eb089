#!/usr/bin/env bash
# The program against RabbitMQ with its MQTT plugin (Debian's rabbitmq-server, installed when
# missing): usage `bench/rabbitmq_compat.sh [single|cluster|all]` (default all), as root.
# single: connect, QoS 1 data, a command and its answer, a retained command run once and cleared,
# the will. cluster: a 2-node cluster, `brokerAddresses` naming both, the first node stopped while
# the boards report: failover within one retry and no report lost. A PASS or FAIL line per check
# (bench/rabbitmq_compat.py); exits non-zero on any failure. The nodes are processes of its own
# (not the system's service), with their files in a temporary directory, in a network namespace of
# its own; everything it starts ends with it, by id.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  if [ ! -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; then
    [ "$(id -u)" = 0 ] || { echo "rabbitmq-server is missing; run as root to install it" >&2; exit 1; }
    # Only the package is wanted: its system service is kept from starting.
    policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      policy=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
    fi
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      rabbitmq-server mosquitto-clients || { [ -z "$policy" ] || rm -f "$policy"; exit 1; }
    [ -z "$policy" ] || rm -f "$policy"
  fi
  [ -f "${BUILD_DIR:-build}/build.ninja" ] || scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target zelvo-user-app zelvo-devsim >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

BUILD=$PWD/${BUILD_DIR:-build}
dir=$(mktemp -d)
# The driver deletes its namespaces itself; these lines only catch what a killed driver left.
prefix=zrmq$$
trap 'for ns in $(ip netns list | grep -o "^$prefix-[0-9]*"); do ip netns del "$ns"; done; rm -rf "$dir"' EXIT
python3 bench/rabbitmq_compat.py --dir "$dir" --build "$BUILD" --prefix "$prefix" --mode "${1:-all}"
