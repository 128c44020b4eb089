#!/usr/bin/env bash
# SIGTERM -> exit of the program in the states a stop can meet (idle; an upgrade download whose
# FTP server never greets or goes silent midway; a long remote shell command; an MCU firmware
# transfer and an HMI upgrade whose board goes silent; a replay of 1000 stored reports; 50 slow API
# clients), each beside a bare cpp-httplib server's stop (bench/bare_http.cpp) from the same run
# (bench/stop_states.py). ROUNDS (3) sets the rounds per state. Runs in a network namespace of its
# own, so the fixed ports meet nobody else's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target bare_http zelvo-user-app zelvo-devsim >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi

source bench/lib.sh
bench_dir
python3 bench/stop_states.py --dir "$dir" --build "$BUILD" --bare "$BUILD/bench/bare_http" \
  --broker-port "$BROKER_PORT" --rounds "${ROUNDS:-3}"
