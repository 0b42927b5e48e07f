#!/usr/bin/env bash
# The library's main job in one command: installs the Debian packages that
# are missing, builds the project, installs it into a prefix of its own
# (_install/), builds velmora-dictate against that prefix as an outside
# application would, makes a sample English utterance with espeak-ng when no
# file is given, and recognises it: the ASR agent gives the text, the NLU
# agent its intent.
#
#   bash scripts/dictate-demo.sh [FILE.wav] [velmora-dictate options]
#
# Without FILE.wav the sample is used; --voice-typing, --json, --realtime
# and the other options of velmora-dictate pass through.
set -euo pipefail

caller=$PWD
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

. "$top/scripts/ensure-packages.sh"
ensure_packages build demo

jobs=$(nproc)
prefix=$top/_install
build=$top/build/demo
log=$top/build/demo.log
mkdir -p "$top/build"
: > "$log"

echo "=== building and installing into $prefix (log: $log) ==="
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >>"$log" 2>&1 || { tail -30 "$log"; exit 1; }
cmake --build "$build" -j"$jobs" >>"$log" 2>&1 || { tail -30 "$log"; exit 1; }
cmake --install "$build" >>"$log" 2>&1 || { tail -30 "$log"; exit 1; }

echo "=== building velmora-dictate against the installed project ==="
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
cmake -S "$top/tools/velmora-dictate" -B "$build-tool" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" >>"$log" 2>&1 || { tail -30 "$log"; exit 1; }
cmake --build "$build-tool" -j"$jobs" >>"$log" 2>&1 || { tail -30 "$log"; exit 1; }
cmake --install "$build-tool" >>"$log" 2>&1 || { tail -30 "$log"; exit 1; }

run=$(mktemp -d /tmp/velmora-demo.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -m 0700 "$run/runtime"

# The audio file is the first argument that is neither an option nor an
# option's value; everything else goes to velmora-dictate.
# With --source the agent records from it: no file, no sample.
file=""
options=()
source_given=0
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_given=1; options+=("$1" "${2-}"); shift $(( $# > 1 ? 2 : 1 ));;
    --language|--grammar|--timeout) options+=("$1" "${2-}"); shift $(( $# > 1 ? 2 : 1 ));;
    -*) options+=("$1"); shift;;
    *) if [ -z "$file" ]; then file=$1; else options+=("$1"); fi; shift;;
  esac
done
if [ -n "$file" ] && [ "${file#/}" = "$file" ]; then
  file=$caller/$file
fi
if [ -z "$file" ] && [ "$source_given" = 0 ]; then
  phrase="turn on the flashlight"
  echo "=== making a sample utterance with espeak-ng: \"$phrase\" ==="
  espeak-ng -v en-us+klatt -s 150 -w "$run/voice.wav" "$phrase"
  sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/sample.wav"
  file=$run/sample.wav
fi

echo "=== velmora-dictate ${options[*]:+${options[*]} }${file:+$(basename "$file")} ==="
# The agents start on demand from the installed packages folder and inherit
# this environment; a private runtime folder keeps them apart from any other
# agents of this user.
export VELMORA_PACKAGES_DIR=$prefix/share/velmora/packages
export VELMORA_RUNTIME_DIR=$run/runtime
export VELMORA_AGENT_IDLE_TIMEOUT_MS=${VELMORA_AGENT_IDLE_TIMEOUT_MS:-2000}
export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
"$prefix/bin/velmora-dictate" ${options[@]+"${options[@]}"} ${file:+"$file"}
