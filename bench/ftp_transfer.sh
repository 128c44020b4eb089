#!/usr/bin/env bash
# A 100 MB file to and from a local pyftpdlib server: once with our FTP transfer functions, once
# with curl, in one run. Prints each time, the ratio of the times and our resident set size before
# the transfer and at its peak.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
size=$((100 * 1000 * 1000))
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ftp_transfer >/dev/null

dir=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/root/ours" "$dir/root/curl" "$dir/app"
head -c "$size" /dev/urandom >"$dir/payload.bin"
ln -s "$PWD/$build/bench/ftp_transfer" "$dir/app/ftp_transfer"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -d "$dir/root" -u u -P p -w >/dev/null 2>&1 &
server=$!
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null; do sleep 0.05; done
host=127.0.0.1:$port

now() { date +%s.%N; }
t0=$(now); rss_up=$("$dir/app/ftp_transfer" up "$host" u p "$dir/payload.bin" /ours); t1=$(now)
curl -s -T "$dir/payload.bin" "ftp://u:p@$host/curl/payload.bin"; t2=$(now)
cmp -s "$dir/payload.bin" "$dir/root/ours/payload.bin" || { echo "ours: the uploaded file differs" >&2; exit 1; }
cmp -s "$dir/payload.bin" "$dir/root/curl/payload.bin" || { echo "curl: the uploaded file differs" >&2; exit 1; }
t3=$(now); rss_down=$("$dir/app/ftp_transfer" down "$host" u p /ours/payload.bin); t4=$(now)
curl -s -o "$dir/curl.bin" "ftp://u:p@$host/curl/payload.bin"; t5=$(now)
cmp -s "$dir/payload.bin" "$dir/app/var/payload.bin" || { echo "ours: the downloaded file differs" >&2; exit 1; }
cmp -s "$dir/payload.bin" "$dir/curl.bin" || { echo "curl: the downloaded file differs" >&2; exit 1; }

awk -v size="$size" -v ou="$(echo "$t1 - $t0" | bc)" -v cu="$(echo "$t2 - $t1" | bc)" \
  -v od="$(echo "$t4 - $t3" | bc)" -v cd="$(echo "$t5 - $t4" | bc)" -v ru="$rss_up" -v rd="$rss_down" 'BEGIN {
  split(ru, u, " "); split(rd, d, " ")
  printf "%d bytes over loopback to pyftpdlib:\n", size
  printf "  upload:   ours %6.2f s  curl %6.2f s  time ratio ours/curl %.3f  our RSS %d KiB idle, %d KiB peak (+%d)\n", ou, cu, ou / cu, u[1], u[2], u[2] - u[1]
  printf "  download: ours %6.2f s  curl %6.2f s  time ratio ours/curl %.3f  our RSS %d KiB idle, %d KiB peak (+%d)\n", od, cd, od / cd, d[1], d[2], d[2] - d[1]
}'
