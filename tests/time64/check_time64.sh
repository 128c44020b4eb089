#!/bin/sh
# Usage: check_time64.sh NM OBJDUMP CC PROGRAM
# A program built for a 32-bit target keeps time in 64 bits only if nothing in it reaches the C
# library's old 32-bit time (and file offset) entry points or the C++ library's clock (compiled with
# them), and if it links no compiled library whose interface carries the distribution's 32-bit
# time_t. NM, OBJDUMP and CC are the target's tools; PROGRAM keeps its symbols.
set -eu
nm=$1 objdump=$2 cc=$3 prog=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

libc=$("$cc" -print-file-name=libc.so.6)
"$nm" -D --defined-only "$libc" | awk '{print $3}' | sed 's/@.*//' | sort -u >"$tmp/exports"
# Every old entry point has a 64-bit twin: __clock_gettime64 (clock_gettime), __localtime64_r
# (localtime_r), __pread64 (pread), __stat64_time64 (stat64), __fcntl_time64 (fcntl, fcntl64).
grep '^__.*64' "$tmp/exports" | while read -r twin; do
  base=${twin#__}
  case $base in
    *_time64) echo "${base%_time64}" "${base%_time64}64" ;;
    *) echo "$base" | sed 's/64//' ;;
  esac
done | tr ' ' '\n' | sort -u | comm -12 - "$tmp/exports" >"$tmp/old"
[ -s "$tmp/old" ] || { echo "no 64-bit twins found in $libc: not a 32-bit C library with 64-bit time" >&2; exit 1; }

"$nm" -D --undefined-only "$prog" | awk '{print $2}' | sed 's/@.*//' | sort -u >"$tmp/used"
status=0
if comm -12 "$tmp/old" "$tmp/used" | grep .; then
  echo "$prog: calls the C library's 32-bit time or file offset entry points above" >&2
  status=1
fi

# std::chrono::system_clock::now() is compiled into libstdc++ with the 32-bit time. spdlog's own
# headers still name it (the error handler's rate limit, the elapsed-time flags of the formatter
# the program replaces); nothing else may.
"$objdump" -d -C --no-show-raw-insn "$prog" |
  awk '/^[0-9a-f]+ <.*>:$/ { fn = $0; next } /<std::chrono::_V2::system_clock::now\(\)@plt>/ { print fn }' |
  sort -u >"$tmp/now-callers"
if grep -v ' <[^>]*spdlog::' "$tmp/now-callers"; then
  echo "$prog: the functions above read std::chrono::system_clock::now() (use core::WallNow)" >&2
  status=1
fi

if readelf -d "$prog" | grep -E 'NEEDED.*(libcpp-httplib|libspdlog)'; then
  echo "$prog: links a compiled library whose interface carries a 32-bit time_t" >&2
  status=1
fi
[ $status -eq 0 ] && echo "$prog: 64-bit time throughout ($(wc -l <"$tmp/old") old entry points checked)"
exit $status
