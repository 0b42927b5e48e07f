#!/usr/bin/env bash
# Dictation with partial results against the same without them and against
# PocketSphinx, engines in process (bench-dictation-partials): a 3 s command
# and a 15 s sentence pair made with espeak-ng, or the 16 kHz mono WAV files
# given, on two CPUs with two BLAS threads.
#
#   bench/partials.sh [--cpus 0,1] [bench-dictation-partials options] [FILE.wav...]
#
# Needs the Whisper models in the hub cache (scripts/fetch-models.sh). Not
# part of the test suite: the figures depend on the machine and its load,
# which is why every variant runs in the same rounds.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

. "$top/scripts/ensure-packages.sh"
ensure_packages build demo

cpus=0,1
if [ "${1-}" = --cpus ]; then cpus=${2:?--cpus wants a CPU list}; shift 2; fi
args=() files=()
while [ $# -gt 0 ]; do
  case $1 in
    --model|--partial-model|--partial-padding|--rounds|--windows) args+=("$1" "${2:?$1 wants a value}"); shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) files+=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"); shift ;;
  esac
done

dir=$top/build/bench
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target bench-dictation-partials >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ${#files[@]} -eq 0 ]; then
  say() {
    espeak-ng -v en-us -s 150 -w "$work/raw.wav" "$2"
    sox -R "$work/raw.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/$1.wav"
    files+=("$work/$1.wav")
  }
  say command "turn on the flashlight and set the volume to ten"
  say sentences "please send a message to my sister saying that i will pick her up from the station at six and that she should wait by the main entrance with her bags"
fi

echo "=== bench-dictation-partials on CPUs $cpus (load average: $(cut -d' ' -f1-3 /proc/loadavg)) ==="
VELMORA_NEURAL_THREADS=${VELMORA_NEURAL_THREADS:-2} taskset -c "$cpus" \
  "$dir/bench/bench-dictation-partials" ${args[@]+"${args[@]}"} "${files[@]}"
