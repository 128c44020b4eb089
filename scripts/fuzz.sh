#!/usr/bin/env bash
# Fuzzes the parsers with libFuzzer under ASan+UBSan:
#   scripts/fuzz.sh [seconds] [target...] [--merge]
# seconds: run time per target (default 60); targets: names from fuzz/CMakeLists.txt (default all).
# Builds with clang-14 into build-fuzz/ (installing clang-14 and libfuzzer-14-dev when missing),
# then runs the targets one after another at low priority, each over a scratch copy of its seed
# corpus (build-fuzz/corpus/<target>). --merge adds the new interesting inputs to fuzz/corpus/.
# Crashes are kept in build-fuzz/crashes/<target>/, logs in build-fuzz/logs/; any crash makes the
# exit status non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
merge=0
targets=()
for arg in "$@"; do
  case "$arg" in
    --merge) merge=1 ;;
    ''|*[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^zelvo_fuzz(\([a-z_0-9]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi

source scripts/lib.sh
install_missing clang-14 libfuzzer-14-dev cmake ninja-build

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVO_FUZZ=ON -DZELVO_SANITIZE=address -DZELVO_TESTS=OFF
fi
nice -n 10 cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

# The log configuration target writes its scratch file for every input: keep that in memory.
if [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
mkdir -p "$build/logs"
failed=()
for t in "${targets[@]}"; do
  scratch=$build/corpus/$t
  crashes=$build/crashes/$t
  rm -rf "$scratch"
  mkdir -p "$scratch" "$crashes"
  cp fuzz/corpus/"$t"/* "$scratch"/
  log=$build/logs/$t.log
  status=0
  nice -n 10 "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$scratch" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  echo "$t: ${took:-?}s of ${seconds}s, ${execs:-?} runs, ${rate:-?} exec/s, ${cov:-cov: ?}, corpus $(ls "$scratch" | wc -l) files, exit $status"
  if ((status != 0)); then
    failed+=("$t")
    grep -m1 -A12 -E '^==[0-9]+==ERROR|runtime error|invariant broken|deadly signal' "$log" || true
    echo "  crash input(s): $(ls "$crashes")"
  fi
  if ((merge)); then
    "$build/fuzz/fuzz_$t" -merge=1 fuzz/corpus/"$t" "$scratch" >>"$log" 2>&1
  fi
done

if ((${#failed[@]})); then
  echo "crashed: ${failed[*]} (inputs under $build/crashes/, logs under $build/logs/)"
  exit 1
fi
