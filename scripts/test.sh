#!/usr/bin/env bash
# Sets up, builds and runs every test (arguments go to ctest, e.g. -R pattern).
# The tests use fixed ports (7000, 7002, 7003, 7200): where the system allows it they run in a
# network namespace of their own, with only loopback, so that a running demo (scripts/run.sh) or the
# device's own services never meet them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd "${BUILD_DIR:-build}"
# Most tests wait on peers (brokers, servers, the program) rather than compute: twice as many as
# there are cores keep the cores busy.
ctest_args=(--output-on-failure -j"$(($(nproc) * 2))" --timeout 300 "$@")
if unshare --net true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec ctest "$@"' sh "${ctest_args[@]}"
fi
echo "test.sh: no network namespace here (unshare --net needs root); the tests share this machine's ports" >&2
exec ctest "${ctest_args[@]}"
