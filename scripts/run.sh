#!/usr/bin/env bash
# Sets up, builds and runs the program against the simulated trap, in a scratch directory (run/):
#   - the device-services simulator on 127.0.0.1:7000, 7002 and 7003 (network, position, cameras);
#   - the board simulator on a pty (run/mcu-tty is the program's end of the serial line); it reports
#     every 10 s, asks for the sync data every 30 s, and takes commands written to run/board.ctl;
#   - a mosquitto broker on 127.0.0.1:18883 (its own config in run/broker/) standing in for the cloud;
#     everything published there is printed with "[cloud] ";
#   - an FTP server (pyftpdlib) on 127.0.0.1:18821, user zelvo, password zelvo, writable root run/ftp/,
#     standing in for the image server;
#   - run/config/servers.json is written for the broker and the FTP server when missing (upgrade
#     packages are read from run/ftp/upgrade/);
#   - the program, started through a link in run/ so that its files land there.
# Board traffic is printed with "->" (board to program) and "<-" (program to board). Ctrl-C stops all.
# ZELVO_RUN_NO_SETUP=1 skips the set-up and the build (the documentation's examples run against the
# demo this way, BUILD_DIR naming the build).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${ZELVO_RUN_NO_SETUP:-}" ] || scripts/setup.sh
build=$(realpath -m "${BUILD_DIR:-build}")
scratch=$PWD/run
broker_port=18883
ftp_port=18821

# Each port with what needs it; all must be free before anything starts, or the program would talk
# to whatever holds them.
ports=(7000 7002 7003 "$broker_port" "$ftp_port" 7200)
users=("device-services simulator" "device-services simulator" "device-services simulator" "broker (mosquitto)"
  "FTP server (pyftpdlib)" "the program's local API")
for i in "${!ports[@]}"; do
  if ! /usr/bin/python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "${ports[i]}" 2>/dev/null; then
    echo "run.sh: port 127.0.0.1:${ports[i]} (${users[i]}) is taken; stop what holds it and try again:" >&2
    ss -ltnp "sport = :${ports[i]}" 2>/dev/null | tail -n +2 >&2 || true
    exit 1
  fi
done

mkdir -p "$scratch"
ln -sf "$build/zelvo-user-app" "$scratch/zelvo-user-app"

# Every process is stopped by its own id: the program first (it may still talk to the broker), then
# the simulators; the filters that prefix their output end with their input. The simulators run in
# sessions of their own, so that Ctrl-C reaches only this script and the program.
program=
pids=()
alive() {
  local p
  for p; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
# Asks the processes to end, waits up to $1 × 50 ms, then ends them outright.
stop_ids() {
  local bound=$1
  shift
  kill -TERM "$@" 2>/dev/null || true
  for _ in $(seq "$bound"); do
    alive "$@" || break
    sleep 0.05
  done
  kill -KILL "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}
stop_all() {
  # A second Ctrl-C or TERM must not cut the clean-up short.
  trap '' INT TERM
  trap - EXIT
  if [ -n "$program" ]; then stop_ids 100 "$program"; fi
  if ((${#pids[@]})); then stop_ids 20 "${pids[@]}"; fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Fails the script when a simulator ended (it could not bind its port, say) or is not up in 30 s
# (a loaded machine is slow to start them).
await() {
  local name=$1 pid=$2 cond=$3
  for _ in $(seq 300); do
    eval "$cond" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: the $name ended at start; see above or its log in $scratch" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: the $name is not up after 30 s" >&2
  exit 1
}
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

setsid "$build/tools/zelvo-devsim" --imei 860000000000001 --iccid 89860000000000000001 --net-type 有线 \
  >"$scratch/devsim.log" 2>&1 &
pids+=($!)
await "device-services simulator" $! 'grep -q ": ready$" "$scratch/devsim.log"'

rm -f "$scratch/mcu-tty"
setsid tools/boardsim/zelvo-boardsim --link "$scratch/mcu-tty" --control "$scratch/board.ctl" \
  --store "$scratch/board-store" > >(sed -u 's/^/[board] /') &
pids+=($!)
await "board simulator" $! '[ -e "$scratch/mcu-tty" ]'

mkdir -p "$scratch/broker" "$scratch/config"
# Run as root, mosquitto would switch to its own user: keep ours.
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
  "$broker_port" "$(id -un)" > "$scratch/broker/mosquitto.conf"
setsid mosquitto -c "$scratch/broker/mosquitto.conf" 2>"$scratch/broker/mosquitto.log" &
pids+=($!)
await "broker (mosquitto)" $! "listens $broker_port"
setsid stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t '#' > >(sed -u 's/^/[cloud] /') &
pids+=($!)
mkdir -p "$scratch/ftp/upgrade"
setsid /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -w -d "$scratch/ftp" -u zelvo -P zelvo \
  2>"$scratch/ftp.log" &
pids+=($!)
await "FTP server (pyftpdlib)" $! "listens $ftp_port"
if [ ! -e "$scratch/config/servers.json" ]; then
  cat > "$scratch/config/servers.json" <<JSON
{
  "mqttServers": [
    {
      "enable": true,
      "name": "LOCAL-MQTT-SERVER",
      "protocol": "zelvo-private",
      "dataBackfill": true,
      "brokerAddress": "tcp://127.0.0.1:$broker_port",
      "username": "",
      "password": "",
      "qos": 1,
      "topics": {
        "pub": "/zelvo/vur/pub/\${id}",
        "sub": "/zelvo/vur/sub/\${id}",
        "offline": "/zelvo/vur/offline/\${id}"
      }
    }
  ],
  "imagServers": [
    {
      "enable": true,
      "name": "LOCAL-FTP-SERVER",
      "imagBackfill": true,
      "putUrl": "ftp://zelvo:zelvo@127.0.0.1:$ftp_port/\${id}"
    }
  ],
  "upgrServers": [
    {"enable": true, "hwtype": "mcu", "sftype": "vur", "getUrl": "ftp://zelvo:zelvo@127.0.0.1:$ftp_port/upgrade/MCUUpgrade.rbl"},
    {"enable": true, "hwtype": "hmi", "sftype": "vur", "getUrl": "ftp://zelvo:zelvo@127.0.0.1:$ftp_port/upgrade/HMIUpgrade.zip"},
    {"enable": true, "hwtype": "rtu", "sftype": "vur", "getUrl": "ftp://zelvo:zelvo@127.0.0.1:$ftp_port/upgrade/RTUUpgrade.tgz"}
  ]
}
JSON
fi

cat <<TXT
Running $scratch/zelvo-user-app against the simulated trap (Ctrl-C stops it). Try, in another terminal:
  echo getinfo   > $scratch/board.ctl     # the board asks for the sync data
  echo takephoto > $scratch/board.ctl     # a photo: taken into cam_img/, then uploaded to ftp/860000000000001/
  echo "text button" > $scratch/board.ctl # a TEXT prompt
  echo data > $scratch/board.ctl          # a data report now; it shows up as "[cloud] /zelvo/vur/pub/..."
  mosquitto_pub -p $broker_port -t /zelvo/vur/sub/860000000000001 -m '{"jsonrpc":"2.0","method":"echo","params":["hi"],"id":1}'  # answered on .../pub/...
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"ping","id":1}' http://127.0.0.1:7200/rpc
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"basic.setLogLevel","params":{"log_level":"debug"},"id":2}' http://127.0.0.1:7200/rpc
Every remote command: docs/commands.md; every local method: docs/api.md; the log lines: docs/logs.md.
TXT
cd "$scratch"
# The trap's prompts are printed instead of played, and a reboot (remote "dtu_reboot", the board's
# "reboot" call) is printed instead of done: stand-ins come first in PATH.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "[sound] $*"\n' >"$scratch/bin/aplay"
printf '#!/bin/sh\necho "[reboot] $*"\n' >"$scratch/bin/reboot"
chmod +x "$scratch/bin/aplay" "$scratch/bin/reboot"
# In the background, so that Ctrl-C reaches the script's trap at once; the program gets SIGTERM.
PATH="$scratch/bin:$PATH" ZELVO_MCU_DEVICE="$scratch/mcu-tty" ./zelvo-user-app &
program=$!
status=0
wait "$program" || status=$?
program=
exit "$status"
