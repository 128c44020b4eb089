#!/usr/bin/env bash
# Throughput and latency of the local API's "ping" under wrk (8 connections, 30 s by default),
# with the program logging at info as it does by default. Prints wrk's report and the program's
# CPU time and peak memory over the run.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-30s}
command -v wrk >/dev/null || { apt-get install -y -qq wrk >/dev/null; }
scripts/setup.sh >/dev/null

source bench/lib.sh
bench_dir
idle_board_line
(cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE="$dir/mcu-tty" exec ./zelvo-user-app >/dev/null 2>&1) &
pid=$!
pids+=($pid)
for _ in $(seq 100); do
  curl -s -o /dev/null -X POST -d '{}' http://127.0.0.1:7200/rpc && break
  sleep 0.1
done

cat >"$dir/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"ping","id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks)
wrk -t2 -c8 -d"$duration" --latency -s "$dir/ping.lua" http://127.0.0.1:7200/rpc
t1=$(ticks)
hz=$(getconf CLK_TCK)
echo "program CPU over the run: $(( (t1 - t0) * 1000 / hz )) ms; $(grep VmHWM "/proc/$pid/status")"
