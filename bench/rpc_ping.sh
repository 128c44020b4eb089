#!/usr/bin/env bash
# Throughput and latency of the local API's "ping" under wrk (8 connections, 30 s by default),
# with the program logging at info as it does by default, beside a bare cpp-httplib server
# (bench/bare_http.cpp) under the same load in the same run. ROUNDS alternates the two that many
# times (default 1). Prints wrk's reports, the program's CPU time and peak memory, and each side's
# medians with their ratios.
# Runs in a network namespace of its own, so the fixed ports meet nobody else's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NETNS:-}" ]; then
  command -v wrk >/dev/null || { apt-get install -y -qq wrk >/dev/null; }
  scripts/setup.sh >/dev/null
  cmake --build "${BUILD_DIR:-build}" --target bare_http >/dev/null
  exec unshare --net env BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0"' "$0"
fi
duration=${DURATION:-30s}
rounds=${ROUNDS:-1}

source bench/lib.sh
bench_dir
idle_board_line

# wait_ping PORT
wait_ping() {
  for _ in $(seq 100); do
    curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$1/rpc" && return
    sleep 0.1
  done
}

cat >"$dir/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"ping","id":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

# run_wrk NAME PORT: wrk's report into $dir/NAME.wrk (and on the screen).
run_wrk() {
  echo "== $1"
  wrk -t2 -c8 -d"$duration" --latency -s "$dir/ping.lua" "http://127.0.0.1:$2/rpc" | tee "$dir/$1.wrk"
}

# figures FILE: "requests/s p50(ms) p99(ms)" from a wrk report.
figures() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$1"
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for r in $(seq "$rounds"); do
  (cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE="$dir/mcu-tty" exec ./zelvo-user-app >"$dir/ours$r.log" 2>&1) &
  pid=$!
  wait_ping 7200
  kill -0 "$pid" 2>/dev/null || { echo "the program ended:"; tail "$dir/ours$r.log"; exit 1; }
  t0=$(ticks "$pid")
  run_wrk "ours$r" 7200
  t1=$(ticks "$pid")
  echo "program CPU over the run: $(((t1 - t0) * 1000 / hz)) ms; $(grep VmHWM "/proc/$pid/status")"
  kill -TERM "$pid" && wait "$pid" || true
  figures "$dir/ours$r.wrk" >>"$dir/ours.fig"

  # On a port of its own: see bench/bare_http.cpp.
  "$BUILD/bench/bare_http" 7201 &
  bare=$!
  wait_ping 7201
  run_wrk "bare$r" 7201
  kill -TERM "$bare" && wait "$bare" || true
  figures "$dir/bare$r.wrk" >>"$dir/bare.fig"
done

echo
echo "ping under wrk, 8 connections, $duration, $rounds round(s) each side, medians:"
awk '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  FNR == 1 { side++ } { n[side]++; rps[side, n[side]] = $1; p50[side, n[side]] = $2; p99[side, n[side]] = $3 }
  END {
    for (s = 1; s <= 2; s++) {
      for (i = 1; i <= n[s]; i++) { a[i] = rps[s, i]; b[i] = p50[s, i]; c[i] = p99[s, i] }
      R[s] = median(a, n[s]); P50[s] = median(b, n[s]); P99[s] = median(c, n[s])
    }
    printf "  %-14s %12s %12s %8s\n", "", "program", "bare httplib", "ratio"
    printf "  %-14s %12.0f %12.0f %8.2f\n", "requests/s", R[1], R[2], R[1] / R[2]
    printf "  %-14s %12.3f %12.3f %8.2f\n", "p50 (ms)", P50[1], P50[2], P50[1] / P50[2]
    printf "  %-14s %12.3f %12.3f %8.2f\n", "p99 (ms)", P99[1], P99[2], P99[1] / P99[2]
  }' "$dir/ours.fig" "$dir/bare.fig"
