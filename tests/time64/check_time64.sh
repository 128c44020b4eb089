#!/bin/sh
# Usage: check_time64.sh NM CC PROGRAM
# A program built for a 32-bit target keeps time in 64 bits only if nothing in it reaches the C
# library's old 32-bit time (and file offset) entry points, and if it links no compiled library
# whose interface carries the distribution's 32-bit time_t. NM and CC are the target's tools.
set -eu
nm=$1 cc=$2 prog=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

libc=$("$cc" -print-file-name=libc.so.6)
"$nm" -D --defined-only "$libc" | awk '{print $3}' | sed 's/@.*//' | sort -u >"$tmp/exports"
# Every old entry point has a 64-bit twin: __clock_gettime64, __localtime64_r, __stat64_time64,
# __fcntl_time64 (fcntl64), __clock_nanosleep_time64 (clock_nanosleep), …
grep '^__.*64' "$tmp/exports" | while read -r twin; do
  base=${twin#__}
  echo "${base%_time64}"
  echo "$base" | sed 's/_time64$/64/'
  echo "$base" | sed 's/64//'
done | sort -u | comm -12 - "$tmp/exports" >"$tmp/old"
[ -s "$tmp/old" ] || { echo "no 64-bit twins found in $libc: not a 32-bit C library with 64-bit time" >&2; exit 1; }

"$nm" -D --undefined-only "$prog" | awk '{print $2}' | sed 's/@.*//' | sort -u >"$tmp/used"
status=0
if comm -12 "$tmp/old" "$tmp/used" | grep .; then
  echo "$prog: uses the C library's 32-bit time or offset calls above" >&2
  status=1
fi
# The C++ library's own clock reads the 32-bit time of the C library it was built against.
if grep -x '_ZNSt6chrono3_V212system_clock3nowEv' "$tmp/used"; then
  echo "$prog: reads std::chrono::system_clock::now(), compiled with 32-bit time (use core::WallNow)" >&2
  status=1
fi
# Compiled with the distribution's 32-bit time_t, which their interfaces pass.
if readelf -d "$prog" | grep -E 'NEEDED.*(libcpp-httplib|libspdlog)'; then
  echo "$prog: links a library whose interface carries a 32-bit time_t" >&2
  status=1
fi
[ $status -eq 0 ] && echo "$prog: 64-bit time throughout ($(wc -l <"$tmp/old") old entry points checked)"
exit $status
