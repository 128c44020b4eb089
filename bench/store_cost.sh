#!/usr/bin/env bash
# Cost of storing one missed report into a full backfill store (1000 reports of 578 bytes, 578 KB):
# N reports stored the program's way (a synced journal line each, folded into backfill.json once the
# journal has grown to the file's size) and, in the same run on the same disk, the previous way
# (the whole file loaded, rewritten and synced per report). Prints per stored report the CPU, the
# bytes handed to write calls (wchar) and the bytes sent towards the disk (write_bytes, whole
# pages), both from /proc/PID/io, side by side with their ratio. The previous way costs the same
# for every report of a full store, so it stores a tenth as many (about 10 ms each).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${REPORTS:-2000}
peer_n=$(( n / 10 > 0 ? n / 10 : 1 ))
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target store_cost >/dev/null

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
read -r jc jw jb size <<<"$("$build/bench/store_cost" journal "$dir/journal" "$n")"
read -r rc rw rb _ <<<"$("$build/bench/store_cost" rewrite "$dir/rewrite" "$peer_n")"

awk -v n="$n" -v pn="$peer_n" -v size="$size" -v jc="$jc" -v jw="$jw" -v jb="$jb" -v rc="$rc" -v rw="$rw" -v rb="$rb" 'BEGIN {
  printf "reports of %d bytes stored into a full store (1000 reports), per stored report:\n", size
  printf "  %-29s %12s %14s %8s\n", "", "journal", "whole rewrite", "ratio"
  printf "  %-29s %12d %14d\n", "reports stored", n, pn
  printf "  %-29s %12.3f %14.3f %8.4f\n", "CPU (ms)", jc, rc, jc / rc
  printf "  %-29s %12d %14d %8.4f\n", "written by calls (wchar, B)", jw, rw, jw / rw
  printf "  %-29s %12d %14d %8.4f\n", "sent to disk (write_bytes, B)", jb, rb, (rb ? jb / rb : 0)
  printf "  wchar per report / report size: journal %.2f, whole rewrite %.0f (goal: at most 3)\n", jw / size, rw / size
  printf "  write_bytes per report / report size: journal %.2f, whole rewrite %.0f\n", jb / size, rb / size
}'
