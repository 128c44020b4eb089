#!/usr/bin/env bash
# Sets up, builds and runs the program in the foreground in a scratch directory (run/),
# started through a link there so that its files land in run/ and not in the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scratch=$PWD/run
mkdir -p "$scratch"
ln -sf "$PWD/${BUILD_DIR:-build}/zelvo-user-app" "$scratch/zelvo-user-app"
echo "Running $scratch/zelvo-user-app (Ctrl-C stops it). Try, in another terminal:"
echo "  curl -s -X POST -d '{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}' http://127.0.0.1:7200/rpc"
cd "$scratch"
exec ./zelvo-user-app
