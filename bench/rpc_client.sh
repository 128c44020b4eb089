#!/usr/bin/env bash
# The program's client of the local device services (RPCClient, its own HTTP/1.1 client) beside
# cpp-httplib's client, which it used before, in the same run against the same bare server
# (bench/bare_http.cpp): CALLS calls each (default 5000), each on a new connection as the program
# makes them. Runs in a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target bare_http rpc_client >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi
build=${BUILD_DIR:-build}
port=7299
"$build/bench/bare_http" "$port" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/rpc" && break
  sleep 0.1
done
"$build/bench/rpc_client" "$port" "${CALLS:-5000}"
