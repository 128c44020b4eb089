#!/usr/bin/env bash
# Replay of 1000 stored reports beside `mosquitto_pub -l -q 1` of the same 1000 lines, and the
# program's private and shared memory steady and at the replay's peak beside the broker's
# (bench/replay.py). COUNT sets the number of reports.
# Run it inside `unshare --net` (the device-services simulator uses fixed ports).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

source bench/lib.sh
bench_dir
broker=${pids[1]}  # trap_env starts the simulator, then the broker
PATH="$dir/bin:$PATH" python3 bench/replay.py --port "$BROKER_PORT" --broker-pid "$broker" --dir "$dir" \
  --count "${COUNT:-1000}" -- ./zelvo-user-app
