#!/usr/bin/env bash
# exec -> answers ping and SIGTERM -> exit of the program beside a bare cpp-httplib server
# (bench/bare_http.cpp), in one run (bench/start_stop.py). ROUNDS sets the rounds per side.
# Run it inside `unshare --net` (the local API's port and the simulator's are fixed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --build "${BUILD_DIR:-build}" --target bare_http >/dev/null

source bench/lib.sh
bench_dir
PATH="$dir/bin:$PATH" python3 bench/start_stop.py --dir "$dir" --bare "$BUILD/bench/bare_http" \
  --broker-port "$BROKER_PORT" --rounds "${ROUNDS:-10}" -- ./zelvo-user-app
