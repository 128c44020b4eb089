#!/usr/bin/env bash
# package_check.sh <build dir> <check.sh>: makes the package of the build afresh in a scratch
# directory and runs the package's check on it.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$1" && cpack -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
"$2" "$work"/*.deb
