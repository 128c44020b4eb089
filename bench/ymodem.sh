#!/usr/bin/env bash
# A 300 KiB file over a line paced at 115200 baud to lrzsz's rb: once with our YMODEM sender, once
# with lrzsz's `sz --ymodem -k`, in one run. Prints each time (from the sender's first byte to the
# receiver's end), each as a share of the line's byte rate, and the ratio of the speeds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
baud=115200
size=$((300 * 1024))
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ymodem_send >/dev/null

dir=$(mktemp -d)
relay=
cleanup() {
  if [ -n "$relay" ]; then kill "$relay" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
head -c "$size" /dev/urandom >"$dir/payload.bin"

# run NAME COMMAND...: COMMAND sends payload.bin to the device named in $DEV; the time goes to NAME.time.
run() {
  local name=$1 dev
  shift
  mkdir "$dir/$name"
  python3 bench/pace_relay.py --baud "$baud" --cwd "$dir/$name" -- rb >"$dir/$name.relay" 2>"$dir/$name.rb" &
  relay=$!
  until [ -s "$dir/$name.relay" ]; do sleep 0.01; done
  dev=$(head -n1 "$dir/$name.relay")
  DEV=$dev "$@" >"$dir/$name.out" 2>&1 || { echo "$name: the sender failed: $(cat "$dir/$name.out")" >&2; exit 1; }
  wait "$relay" || { echo "$name: rb failed" >&2; exit 1; }
  relay=
  cmp -s "$dir/payload.bin" "$dir/$name/payload.bin" || { echo "$name: the received file differs" >&2; exit 1; }
  tail -n1 "$dir/$name.relay" | awk '{print $2}' >"$dir/$name.time"
}

run ours sh -c 'ZELVO_MCU_DEVICE=$DEV exec "$0" "$1"' "$build/bench/ymodem_send" "$dir/payload.bin"
run sz sh -c 'exec sz --ymodem -k "$0" <"$DEV" >"$DEV"' "$dir/payload.bin"

awk -v ours="$(cat "$dir/ours.time")" -v sz="$(cat "$dir/sz.time")" -v size="$size" -v rate=$((baud / 10)) 'BEGIN {
  printf "%d bytes at %d baud (%d bytes/s):\n", size, rate * 10, rate
  printf "  ymodem_send:     %7.2f s  %5.1f%% of the line\n", ours, size / ours / rate * 100
  printf "  sz --ymodem -k:  %7.2f s  %5.1f%% of the line\n", sz, size / sz / rate * 100
  printf "  speed ratio ours/sz: %.3f\n", sz / ours
}'
