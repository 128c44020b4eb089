#!/usr/bin/env bash
# Soak of the report path under faults. The board simulator sends a numbered data report every
# second; the program forwards them to a local mosquitto (one server, dataBackfill) and a recorder
# (mosquitto_sub on a second listener of the same broker) keeps every message on the pub topic.
# In turn, each fault lasting CUT seconds with RECOVER seconds between them:
#   1. the broker stopped cleanly (SIGTERM) and started again on the same port;
#   2. the program SIGKILLed and restarted on its directory;
#   3. the broker SIGKILLed; halfway through, the program SIGKILLed and restarted as well; once the
#      broker is back, the program is SIGKILLed again in the middle of the replay of its store;
#   4. the broker's port silently dropped (packets dropped, no RST or FIN) by a packet filter, and
#      the program SIGKILLed in the middle of the replay that follows.
# The cycle repeats while it fits into DURATION seconds. At the end the board stops, the store is
# given up to DRAIN seconds to empty, and bench/soak_report.py prints what was sent, delivered live
# or as history, lost and duplicated. Runs in a private network namespace (re-executing itself), so
# the device simulator's fixed ports and the packet filter touch nobody else.
# Usage: bench/soak.sh [-d SECONDS]   (or DURATION=, CUT=, RECOVER=, DRAIN=; KEEP=1 keeps the files)
# Shorter runs shorten the faults too; a fault shorter than the MQTT keep-alive's notice (about 15 s)
# may leave the connection standing.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."
duration=${DURATION:-600}
if [ "${1:-}" = -d ] || [ "${1:-}" = --duration ]; then duration=$2; fi
cut=${CUT:-$((duration >= 300 ? 30 : duration / 10))}
recover=${RECOVER:-$cut}
drain=${DRAIN:-$((duration / 5))}

if [ -z "${SOAK_NETNS:-}" ]; then
  scripts/setup.sh >/dev/null
  command -v nft >/dev/null || { apt-get update -qq && apt-get install -y -qq nftables >/dev/null; }
  export DURATION=$duration CUT=$cut RECOVER=$recover DRAIN=$drain SOAK_NETNS=1
  exec unshare --net bash -c 'ip link set lo up && exec "$0"' "$self"
fi

source bench/lib.sh
dir=$(mktemp -d)
keep=${KEEP:-}
broker= prog= recorder= board=
finish() {
  kill "$prog" "$board" "$recorder" "$broker" 2>/dev/null || true
  cleanup_env
  if [ -n "$keep" ]; then echo "files kept in $dir"; else rm -rf "$dir"; fi
}
trap finish EXIT
trap_env "$dir"
imei=868120000000001  # the device-services simulator's
topic=/bench/pub/$imei
log=$dir/log/zelvo-user-app.log
store=$dir/zelvo_history/data/backfill.json

event() { echo "$EPOCHREALTIME $*" >>"$dir/events"; }
stamp() { while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done; }
stored() { /usr/bin/python3 -c 'import json,sys
try: print(len(json.load(open(sys.argv[1]))))
except FileNotFoundError: print(0)' "$store"; }

# The broker of trap_env gives way to one with a second listener for the recorder, so that cutting
# the program's port leaves the recorder connected.
kill "${pids[-1]}" && wait "${pids[-1]}" 2>/dev/null || true
sub_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nlistener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' \
  "$BROKER_PORT" "$sub_port" "$(id -un)" >"$dir/broker/soak.conf"
printf '[Log]\nLevel = debug\nTarget = file\nMaxFileSize = 100\nMaxBackupFileCnts = 3\n' >"$dir/config/config.ini"

# "gate" refuses the program's connections (as a stopped broker does) while a restarted broker waits
# for the recorder; "cut" drops the program's packets both ways without a word.
nft -f - <<NFT
table inet soak {
  chain gate {}
  chain cut {}
  chain input { type filter hook input priority 0; policy accept; jump gate; jump cut; }
}
NFT

probes=0
# Starts the broker (and the recorder, the first time) and opens the program's port once the
# recorder receives again: a restarted broker has forgotten the recorder's subscription, and a
# report forwarded before it is back would look lost.
broker_start() {
  nft add rule inet soak gate tcp dport "$BROKER_PORT" reject with tcp reset
  mosquitto -c "$dir/broker/soak.conf" >>"$dir/broker/mosquitto.log" 2>&1 &
  broker=$!
  local i
  for i in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sub_port") 2>/dev/null && break; sleep 0.1; done
  if [ -z "$recorder" ]; then
    stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$sub_port" -i soak-recorder -c -q 1 -t "$topic" -t /soak/probe \
      -F '%U %t %p' >"$dir/sub.out" 2>"$dir/sub.err" &
    recorder=$!
  fi
  probes=$((probes + 1))
  for i in $(seq 600); do
    ((i % 10 == 1)) && mosquitto_pub -h 127.0.0.1 -p "$sub_port" -q 1 -t /soak/probe -m "probe-$probes" 2>/dev/null
    grep -q " /soak/probe probe-$probes\$" "$dir/sub.out" 2>/dev/null && break
    sleep 0.1
  done
  nft flush chain inet soak gate
  event broker-start
}

prog_start() {
  (cd "$dir" && PATH="$dir/bin:$PATH" ZELVO_MCU_DEVICE="$dir/mcu-tty" exec ./zelvo-user-app >>"$dir/console.out" 2>&1) &
  prog=$!
  event prog-start
}

prog_kill() {
  kill -KILL "$prog"
  wait "$prog" 2>/dev/null || true
  event prog-kill "$1"
}

# Runs "$@" (which ends an outage) and SIGKILLs the program once the replay that follows has
# published a number of reports: after its first save of progress one time, before it the next.
replays=0
kill_in_replay() {
  local n want after result
  n=$(stored)
  want=$(((replays % 2) ? 12 : 27))
  replays=$((replays + 1))
  after=$((n * 3 / 4 < want ? n * 3 / 4 : want))  # the replay goes on while the kill is on its way
  ((after < 1)) && after=1
  /usr/bin/python3 bench/soak_killer.py --log "$log" --pid "$prog" --after "$after" --timeout $((cut + recover)) \
    >"$dir/killer.out" &
  local killer=$!
  sleep 0.3  # its look at the log's end
  "$@"
  { wait "$killer"; } 2>/dev/null || true
  result=$(cat "$dir/killer.out")
  event replay-kill-try "stored $n, kill at $after: $result"
  if [[ $result == killed* ]]; then
    { wait "$prog"; } 2>/dev/null || true
    event prog-kill "replay: $result"
    prog_start
  fi
}

cut_start() { nft add rule inet soak cut tcp dport "$BROKER_PORT" drop; nft add rule inet soak cut tcp sport "$BROKER_PORT" drop; event cut-start; }
cut_end() { nft flush chain inet soak cut; event cut-end; }

fault_broker_term() {
  kill -TERM "$broker"; wait "$broker" 2>/dev/null || true
  event broker-term
  sleep "$cut"
  broker_start
  sleep "$recover"
}

fault_prog_kill() {
  prog_kill plain
  prog_start
  sleep "$recover"
}

fault_broker_kill() {
  kill -KILL "$broker"; wait "$broker" 2>/dev/null || true
  event broker-kill
  sleep $((cut / 2))
  prog_kill plain
  prog_start
  sleep $((cut - cut / 2))
  kill_in_replay broker_start
  sleep "$recover"
}

fault_drop() {
  cut_start
  sleep "$cut"
  kill_in_replay cut_end
  sleep "$recover"
}

# --- the run ---------------------------------------------------------------------------------------
started=$EPOCHSECONDS
broker_start
tools/boardsim/zelvo-boardsim --link "$dir/mcu-tty" --store "$dir/board-store" --data-interval 1 \
  --getinfo-interval 0 > >(stamp >"$dir/board.out") &
board=$!
for _ in $(seq 50); do [ -e "$dir/mcu-tty" ] && break; sleep 0.1; done
prog_start
for _ in $(seq 300); do grep -q " $topic " "$dir/sub.out" && break; sleep 0.1; done
echo "soak: ${duration}s, faults of ${cut}s, ${recover}s to recover; files in $dir"

cycle=$((4 * cut + 4 * recover + 10))
cycles=$(((duration - 10) / cycle))
((cycles < 1)) && cycles=1
sleep 10
for ((c = 1; c <= cycles; c++)); do
  for fault in fault_broker_term fault_prog_kill fault_broker_kill fault_drop; do
    echo "$(date +%T) cycle $c/$cycles: $fault"
    $fault
  done
done
rest=$((started + duration - EPOCHSECONDS))
((rest > 0)) && sleep "$rest"

# --- the end: no more reports; the store empties -----------------------------------------------
event drain
kill "$board"; wait "$board" 2>/dev/null || true
sleep 3
for ((i = 0; i < drain * 2; i++)); do
  [ "$(stored)" = 0 ] && break
  sleep 0.5
done
left=$(stored)
sleep 2
kill -TERM "$prog"; wait "$prog" 2>/dev/null || true
event end
echo "store after the drain: $left reports (bound ${drain}s)"
echo "run: $((EPOCHSECONDS - started))s; events:"
awk -v t0="$started" '$2 ~ /kill|term|cut|drain/ { $1 = sprintf("%6.1f", $1 - t0); print "  " $0 }' "$dir/events"
/usr/bin/python3 bench/soak_report.py --board "$dir/board.out" --sub "$dir/sub.out" --topic "$topic" \
  --events "$dir/events" --store "$store" --log "$dir"/log/* || keep=1
