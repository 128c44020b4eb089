#!/usr/bin/env bash
# The local API under 50 slow clients (a byte every 2 s each, never finishing a request): ping
# latency and SIGTERM → exit, each beside the same figure without them, in one run. Runs in a
# network namespace of its own, so the fixed ports meet nobody else's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  scripts/setup.sh >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi
clients=${CLIENTS:-50}
pings=${PINGS:-200}

source bench/lib.sh
bench_dir
idle_board_line

start_program() {
  (cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE="$dir/mcu-tty" exec ./zelvo-user-app >/dev/null 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST -d '{}' http://127.0.0.1:7200/rpc && return
    sleep 0.1
  done
}

# p50 and p99 of ping over one kept-alive connection each time a fresh one, in ms.
ping_latency() {
  /usr/bin/python3 - "$pings" <<'PY'
import http.client, sys, time
n = int(sys.argv[1]); t = []
for _ in range(n):
    c = http.client.HTTPConnection("127.0.0.1", 7200, timeout=30)
    s = time.perf_counter()
    c.request("POST", "/rpc", '{"jsonrpc":"2.0","method":"ping","id":1}')
    assert b"pong" in c.getresponse().read()
    t.append((time.perf_counter() - s) * 1000); c.close()
t.sort()
print(f"{t[len(t)//2]:.2f} {t[int(len(t)*0.99)]:.2f}")
PY
}

stop_ms() {
  local s e
  s=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || true
  e=$(date +%s%N)
  echo $(((e - s) / 1000000))
}

start_slow() {
  /usr/bin/python3 - "$clients" <<'PY' &
import socket, sys, time
socks = [socket.create_connection(("127.0.0.1", 7200)) for _ in range(int(sys.argv[1]))]
head = b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
i = 0
while True:
    b = head[i:i+1] if i < len(head) else b"{"
    for s in socks:
        try: s.send(b)
        except OSError: pass
    i += 1
    time.sleep(2)
PY
  slow=$!
  sleep 3
}

start_program
read -r idle50 idle99 <<<"$(ping_latency)"
idle_stop=$(stop_ms)

start_program
start_slow
read -r slow50 slow99 <<<"$(ping_latency)"
slow_stop=$(stop_ms)
kill "$slow" 2>/dev/null || true

printf '%-28s %12s %12s\n' "" "no clients" "$clients slow"
printf '%-28s %12s %12s\n' "ping p50 (ms)" "$idle50" "$slow50"
printf '%-28s %12s %12s\n' "ping p99 (ms)" "$idle99" "$slow99"
printf '%-28s %12s %12s\n' "SIGTERM -> exit (ms)" "$idle_stop" "$slow_stop"
