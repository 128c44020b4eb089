#!/usr/bin/env bash
# Serial -> subscriber latency (p50/p99) and CPU per forwarded report of the program, beside
# `mosquitto_pub -l -q 1` fed the same paced lines, in one run (bench/report_path.py).
# REPORTS and INTERVAL set the number of reports and the seconds between them.
# Run it inside `unshare --net` (the device-services simulator uses fixed ports).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null

source bench/lib.sh
bench_dir
imei=868120000000001  # the device-services simulator's
PATH="$dir/bin:$PATH" python3 bench/report_path.py --port "$BROKER_PORT" --topic "/bench/pub/$imei" --dir "$dir" \
  --reports "${REPORTS:-200}" --interval "${INTERVAL:-0.25}" -- ./zelvo-user-app
