# Shared set-up of the whole-process benchmarks; sourced, not run.
# trap_env DIR: the program linked into DIR with the device-services simulator, a mosquitto broker
# and a servers.json for it, a silent aplay first in PATH. Sets BUILD, BROKER_PORT and `pids`.
BUILD=$PWD/${BUILD_DIR:-build}
pids=()
cleanup_env() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}

trap_env() {
  local dir=$1
  ln -s "$BUILD/zelvo-user-app" "$dir/zelvo-user-app"
  mkdir -p "$dir/bin" "$dir/config" "$dir/broker"
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/aplay" && chmod +x "$dir/bin/aplay"
  "$BUILD/tools/zelvo-devsim" >/dev/null 2>&1 &
  pids+=($!)
  BROKER_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$BROKER_PORT" "$(id -un)" \
    >"$dir/broker/mosquitto.conf"
  mosquitto -c "$dir/broker/mosquitto.conf" >/dev/null 2>&1 &
  pids+=($!)
  cat >"$dir/config/servers.json" <<JSON
{"mqttServers":[{"enable":true,"name":"bench","protocol":"zelvo-private","dataBackfill":true,
"brokerAddress":"tcp://127.0.0.1:$BROKER_PORT","qos":1,"username":"","password":"",
"topics":{"pub":"/bench/pub/\${id}","sub":"/bench/sub/\${id}","offline":"/bench/offline/\${id}"}}],
"imageServers":[],"upgradeServers":[]}
JSON
}

# bench_dir: a scratch directory in $dir set up by trap_env, everything started ended and the
# directory removed on exit.
bench_dir() {
  dir=$(mktemp -d)
  trap 'cleanup_env; rm -rf "$dir"' EXIT
  trap_env "$dir"
}

# idle_board_line: the board's line as a pty pair that nobody speaks on ($dir/mcu-tty).
idle_board_line() {
  socat pty,raw,echo=0,link="$dir/mcu-tty" pty,raw,echo=0,link="$dir/board-tty" &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$dir/mcu-tty" ] && break; sleep 0.1; done
}
