#!/usr/bin/env bash
# Sets up, builds and runs the program against the simulated trap, in a scratch directory (run/):
#   - the device-services simulator on 127.0.0.1:7000, 7002 and 7003 (network, position, cameras);
#   - the board simulator on a pty (run/mcu-tty is the program's end of the serial line); it reports
#     every 10 s, asks for the sync data every 30 s, and takes commands written to run/board.ctl;
#   - the program, started through a link in run/ so that its files land there.
# Board traffic is printed with "->" (board to program) and "<-" (program to board). Ctrl-C stops all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=$PWD/${BUILD_DIR:-build}
scratch=$PWD/run
mkdir -p "$scratch"
ln -sf "$build/zelvo-user-app" "$scratch/zelvo-user-app"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
"$build/tools/zelvo-devsim" --imei 860000000000001 --iccid 89860000000000000001 --net-type 有线 >/dev/null &
pids+=($!)
tools/boardsim/zelvo-boardsim --link "$scratch/mcu-tty" --control "$scratch/board.ctl" \
  --store "$scratch/board-store" | sed -u 's/^/[board] /' &
pids+=($!)
for _ in $(seq 50); do [ -e "$scratch/mcu-tty" ] && break; sleep 0.1; done

cat <<TXT
Running $scratch/zelvo-user-app against the simulated trap (Ctrl-C stops it). Try, in another terminal:
  echo getinfo   > $scratch/board.ctl     # the board asks for the sync data
  echo takephoto > $scratch/board.ctl     # the board asks for a photo
  echo "text button" > $scratch/board.ctl # a TEXT prompt
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"ping","id":1}' http://127.0.0.1:7200/rpc
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"basic.setLogLevel","params":{"log_level":"debug"},"id":2}' http://127.0.0.1:7200/rpc
TXT
cd "$scratch"
ZELVO_MCU_DEVICE="$scratch/mcu-tty" ./zelvo-user-app
