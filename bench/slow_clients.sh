#!/usr/bin/env bash
# The local API under slow clients (CLIENTS connections, default 50, a byte every 2 s each, never
# finishing a request; with RECONNECT=1 each opens a new connection when the server closes its
# own): ping latency over PINGS fresh connections and SIGTERM -> exit, without and with the slow
# clients, for the program and, in the same run, for a bare cpp-httplib server
# (bench/bare_http.cpp) under the same clients. Runs in a network namespace of its own, so the
# fixed ports meet nobody else's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target bare_http >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi
clients=${CLIENTS:-50}
pings=${PINGS:-200}
reconnect=${RECONNECT:-}

source bench/lib.sh
bench_dir
idle_board_line

# start_side program|bare: starts it and waits for its first answer; sets pid and port.
start_side() {
  if [ "$1" = program ]; then
    port=7200
    (cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE="$dir/mcu-tty" exec ./zelvo-user-app >/dev/null 2>&1) &
  else
    port=7201  # on a port of its own: see bench/bare_http.cpp
    "$BUILD/bench/bare_http" "$port" &
  fi
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/rpc" && return
    sleep 0.1
  done
  echo "$1 does not answer" >&2
  exit 1
}

# SIGTERM -> exit in ms; a side still running 20 s later is killed and shown as ">20000".
stop_ms() {
  local s e
  s=$(date +%s%N)
  kill -TERM "$pid"
  for _ in $(seq 2000); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid" || true
    echo ">20000"
    return
  fi
  wait "$pid" || true
  e=$(date +%s%N)
  echo $(((e - s) / 1000000))
}

pinger() { /usr/bin/python3 bench/slow_clients.py ping "$port" --count "$pings"; }

# measure program|bare: "idle_p50 idle_p99 idle_max idle_failed idle_stop slow_p50 ... slow_stop"
# into $dir/$1.fig, and the clients' account into $dir/$1.clients.
measure() {
  local idle slow
  start_side "$1"
  idle="$(pinger) $(stop_ms)"
  start_side "$1"
  /usr/bin/python3 bench/slow_clients.py clients "$port" "$clients" ${reconnect:+--reconnect} >"$dir/$1.clients" &
  local feeder=$!
  sleep 3
  slow="$(pinger) $(stop_ms)"
  kill -TERM "$feeder" && wait "$feeder" || true
  echo "$idle $slow" >"$dir/$1.fig"
}

measure program
measure bare

read -r pi50 pi99 pimax pifail pistop ps50 ps99 psmax psfail psstop <"$dir/program.fig"
read -r bi50 bi99 bimax bifail bistop bs50 bs99 bsmax bsfail bsstop <"$dir/bare.fig"
what="$clients slow"
[ -n "$reconnect" ] && what="$clients reconnecting"
echo "up to $pings pings (at most 40 s), each on a fresh connection, 0.1 s apart, 5 s time-out;"
echo "slow clients send a byte every 2 s"
printf '%-24s %14s %14s %14s %14s\n' "" "program" "program" "bare httplib" "bare httplib"
printf '%-24s %14s %14s %14s %14s\n' "" "no clients" "$what" "no clients" "$what"
printf '%-24s %14s %14s %14s %14s\n' "ping p50 (ms)" "$pi50" "$ps50" "$bi50" "$bs50"
printf '%-24s %14s %14s %14s %14s\n' "ping p99 (ms)" "$pi99" "$ps99" "$bi99" "$bs99"
printf '%-24s %14s %14s %14s %14s\n' "ping max (ms)" "$pimax" "$psmax" "$bimax" "$bsmax"
printf '%-24s %14s %14s %14s %14s\n' "pings failed/sent" "$pifail" "$psfail" "$bifail" "$bsfail"
printf '%-24s %14s %14s %14s %14s\n' "SIGTERM -> exit (ms)" "$pistop" "$psstop" "$bistop" "$bsstop"
echo "slow clients against the program: $(cat "$dir/program.clients")"
echo "slow clients against bare httplib: $(cat "$dir/bare.clients")"
