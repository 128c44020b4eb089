#!/usr/bin/env bash
# Sets up, builds and runs the program against the simulated trap, in a scratch directory (run/):
#   - the device-services simulator on 127.0.0.1:7000, 7002 and 7003 (network, position, cameras);
#   - the board simulator on a pty (run/mcu-tty is the program's end of the serial line); it reports
#     every 10 s, asks for the sync data every 30 s, and takes commands written to run/board.ctl;
#   - a mosquitto broker on 127.0.0.1:18883 (its own config in run/broker/) standing in for the cloud;
#     everything published there is printed with "[cloud] ";
#   - an FTP server (pyftpdlib) on 127.0.0.1:18821, user zelvo, password zelvo, writable root run/ftp/,
#     standing in for the image server;
#   - run/config/servers.json is written for the broker and the FTP server when missing;
#   - the program, started through a link in run/ so that its files land there.
# Board traffic is printed with "->" (board to program) and "<-" (program to board). Ctrl-C stops all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=$PWD/${BUILD_DIR:-build}
scratch=$PWD/run
mkdir -p "$scratch"
ln -sf "$build/zelvo-user-app" "$scratch/zelvo-user-app"

pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
"$build/tools/zelvo-devsim" --imei 860000000000001 --iccid 89860000000000000001 --net-type 有线 >/dev/null &
pids+=($!)
tools/boardsim/zelvo-boardsim --link "$scratch/mcu-tty" --control "$scratch/board.ctl" \
  --store "$scratch/board-store" | sed -u 's/^/[board] /' &
pids+=($!)
for _ in $(seq 50); do [ -e "$scratch/mcu-tty" ] && break; sleep 0.1; done

broker_port=18883
mkdir -p "$scratch/broker" "$scratch/config"
# Run as root, mosquitto would switch to its own user: keep ours.
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
  "$broker_port" "$(id -un)" > "$scratch/broker/mosquitto.conf"
mosquitto -c "$scratch/broker/mosquitto.conf" 2>"$scratch/broker/mosquitto.log" &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && break; sleep 0.1; done
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -t '#' > >(sed -u 's/^/[cloud] /') &
pids+=($!)
ftp_port=18821
mkdir -p "$scratch/ftp"
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -w -d "$scratch/ftp" -u zelvo -P zelvo \
  2>"$scratch/ftp.log" &
pids+=($!)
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
  "upgrServers": []
}
JSON
fi

cat <<TXT
Running $scratch/zelvo-user-app against the simulated trap (Ctrl-C stops it). Try, in another terminal:
  echo getinfo   > $scratch/board.ctl     # the board asks for the sync data
  echo takephoto > $scratch/board.ctl     # a photo: taken into cam_img/, then uploaded to ftp/860000000000001/
  echo "text button" > $scratch/board.ctl # a TEXT prompt
  echo data > $scratch/board.ctl          # a data report now; it shows up as "[cloud] /zelvo/vur/pub/..."
  mosquitto_pub -p $broker_port -t /zelvo/vur/sub/860000000000001 -m '{"cmd":"ping"}'  # a command (logged)
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"ping","id":1}' http://127.0.0.1:7200/rpc
  curl -s -X POST -d '{"jsonrpc":"2.0","method":"basic.setLogLevel","params":{"log_level":"debug"},"id":2}' http://127.0.0.1:7200/rpc
TXT
cd "$scratch"
# The trap's prompts are printed instead of played: a stand-in for aplay comes first in PATH.
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "[sound] $*"\n' >"$scratch/bin/aplay"
chmod +x "$scratch/bin/aplay"
PATH="$scratch/bin:$PATH" ZELVO_MCU_DEVICE="$scratch/mcu-tty" ./zelvo-user-app
