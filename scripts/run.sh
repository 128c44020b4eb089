#!/usr/bin/env bash
# Sets up, builds and runs the program in the foreground in a scratch directory (run/), started
# through a link there so that its files land in run/ and not in the build tree. Until the board
# simulator takes the other side, the board's serial line is a pty pair made by socat:
# run/mcu-tty is the program's end, run/board-tty the board's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scratch=$PWD/run
mkdir -p "$scratch"
ln -sf "$PWD/${BUILD_DIR:-build}/zelvo-user-app" "$scratch/zelvo-user-app"

socat pty,raw,echo=0,link="$scratch/mcu-tty" pty,raw,echo=0,link="$scratch/board-tty" &
socat_pid=$!
trap 'kill $socat_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "$scratch/mcu-tty" ] && break; sleep 0.1; done

cat <<TXT
Running $scratch/zelvo-user-app (Ctrl-C stops it). Try, in another terminal:
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"ping","id":1}' http://127.0.0.1:7200/rpc
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"basic.setLogLevel","params":{"log_level":"debug"},"id":2}' http://127.0.0.1:7200/rpc
  printf '{"cmd":"data","ext":{"dtype":"3"}}' > $scratch/board-tty    # a message from the board
TXT
cd "$scratch"
ZELVO_MCU_DEVICE="$scratch/mcu-tty" ./zelvo-user-app
