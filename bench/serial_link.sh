#!/usr/bin/env bash
# CPU of the program with the board link open: first with the line quiet, then while the board
# sends data reports back to back at 115200 baud (through a pty paced at the line's byte rate).
# Both figures come from the program's own accounting (/proc/PID/stat) in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
window=${WINDOW:-20}
scripts/setup.sh >/dev/null

source bench/lib.sh
dir=$(mktemp -d)
board_out=$dir/board.out
trap 'cleanup_env; rm -rf "$dir"' EXIT
trap_env "$dir"

python3 bench/paced_board.py --idle $((window + 5)) --stream $((window + 2)) >"$board_out" &
board=$!
pids+=($board)
for _ in $(seq 100); do [ -s "$board_out" ] && break; sleep 0.05; done
device=$(head -n1 "$board_out")
(cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE=$device exec ./zelvo-user-app >/dev/null 2>&1) &
pid=$!
pids+=($pid)

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v hz="$hz" -v w="$window" 'BEGIN { printf "%.2f%%", t * 100 / hz / w }'; }

sleep 3
i0=$(ticks); sleep "$window"; i1=$(ticks)
until grep -q '^stream' "$board_out"; do sleep 0.1; done
sleep 1
s0=$(ticks); sleep "$window"; s1=$(ticks)
wait "$board" || true
echo "idle, link open:        $(percent $((i1 - i0))) of one core over ${window}s"
echo "115200 baud report stream: $(percent $((s1 - s0))) of one core over ${window}s ($(tail -n1 "$board_out"))"
echo "$(grep VmHWM "/proc/$pid/status")"
