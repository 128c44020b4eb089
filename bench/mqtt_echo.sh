#!/usr/bin/env bash
# Reply latency of the program's command handling: 1000 JSON-RPC "echo" requests over a local
# broker, one after another, answered by the program and, in the same run, by a minimal responder
# over the same MQTT library that only republishes each payload. Prints both p50/p99 and the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${REQUESTS:-1000}
scripts/setup.sh >/dev/null
cmake --build "${BUILD_DIR:-build}" --target mqtt_echo >/dev/null

source bench/lib.sh
dir=$(mktemp -d)
trap 'exec 3>&-; cleanup_env; rm -rf "$dir"' EXIT
trap_env "$dir"
imei=868120000000001  # the device-services simulator's
idle_board_line
(cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE="$dir/mcu-tty" exec ./zelvo-user-app >/dev/null 2>&1) &
pids+=($!)
echo_bin=$BUILD/bench/mqtt_echo

# The program answers once its subscription stands.
for _ in $(seq 100); do
  "$echo_bin" ask "$BROKER_PORT" "/bench/sub/$imei" "/bench/pub/$imei" 1 >/dev/null 2>&1 && break
  sleep 0.2
done
ours=$("$echo_bin" ask "$BROKER_PORT" "/bench/sub/$imei" "/bench/pub/$imei" "$n")

exec 3> >("$echo_bin" respond "$BROKER_PORT" /peer/sub /peer/pub >"$dir/peer.out")
for _ in $(seq 100); do grep -q ready "$dir/peer.out" 2>/dev/null && break; sleep 0.05; done
peer=$("$echo_bin" ask "$BROKER_PORT" /peer/sub /peer/pub "$n")

read -r o50 o99 <<<"$ours"
read -r p50 p99 <<<"$peer"
echo "$n echo requests, one after another, over a local mosquitto:"
echo "  program:            p50 ${o50} us  p99 ${o99} us"
echo "  minimal responder:  p50 ${p50} us  p99 ${p99} us"
awk -v a="$o99" -v b="$p99" 'BEGIN { printf "  p99 ratio program/responder: %.2f\n", a / b }'
