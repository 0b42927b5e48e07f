#!/usr/bin/env bash
# The library's main job in one command: installs the Debian packages that
# are missing, builds the project, installs it into a prefix of its own
# (_install/), builds velmora-dictate against that prefix as an outside
# application would, makes a sample English utterance when no file is given
# (in a natural voice, piper-tts with rhasspy/piper-voices'
# en_US-ljspeech-medium, when it can be had; else with espeak-ng), and
# recognises it: the ASR agent gives the text, the NLU agent its intent.
#
#   bash scripts/dictate-demo.sh [FILE.wav] [velmora-dictate options]
#
# Without FILE.wav the sample is used; --voice-typing, --json, --realtime
# and the other options of velmora-dictate pass through. Relative paths (the
# file, --grammar, a file --source) are taken from the caller's folder.
#
# The first run builds everything, NLU training included (minutes; see
# README.md); its progress shows as one line per finished build step, and a
# status line every 30 s while a long step runs. The full log is in
# build/demo.log.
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

elapsed() { local t=$((SECONDS - $1)); printf '%dm%02ds' $((t / 60)) $((t % 60)); }

# Copies its input into the log and shows the lines that mark progress: a
# finished target, a training or generating step, the trainer's own lines.
# When nothing came for 30 s, a status line says how long the step has run.
show_progress() {
  local line last="" began=$SECONDS r
  while :; do
    if IFS= read -r -t 30 line; then
      printf '%s\n' "$line" >>"$log"
      case $line in
        *"] Training "*|*"] Building the "*|*"] Generating "*) last=${line#\[*\] }; printf '  %s\n' "$line";;
        *"] Built target "*|*" trained "*|velmora-nlu-train:*) printf '  %s\n' "$line";;
      esac
    else
      r=$?
      if [ "$r" -le 128 ]; then
        [ -z "$line" ] || printf '%s\n' "$line" >>"$log"
        break
      fi
      printf '  ... still working, %s so far%s\n' "$(elapsed "$began")" "${last:+ (the last step begun: $last)}"
    fi
  done
}

# Runs a step with its output into the log (progress shown); on failure the
# end of the log and exit.
logged() { "$@" 2>&1 | show_progress || { tail -30 "$log"; exit 1; }; }

# The ASR agent's default Whisper models for the language asked for (en-US:
# the English-only pair; any other: the multilingual one), each with the
# small one of its partial results, into the hub cache as any user of the hub
# gets them (nothing is downloaded when they are there already). Without them
# the agent dictates with PocketSphinx, and says so in its log.
speech_models=(openai/whisper-base.en openai/whisper-tiny.en)
previous=""
for arg in "$@"; do
  language=""
  [ "$previous" = --language ] && language=$arg
  [[ $arg == --language=* ]] && language=${arg#--language=}
  [[ -z $language || ${language,,} == en[-_]* || ${language,,} == en ]] || speech_models=(openai/whisper-base openai/whisper-tiny)
  previous=$arg
done
echo "=== fetching the speech models (${speech_models[*]}) into the hub cache ==="
whisper=1
bash "$top/scripts/fetch-models.sh" "${speech_models[@]}" ||
  { whisper=0; echo "=== no speech model: dictating with PocketSphinx ==="; }

began=$SECONDS
echo "=== building and installing into $prefix (log: $log) ==="
logged cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
logged cmake --build "$build" -j"$jobs"
logged cmake --install "$build"

echo "=== building velmora-dictate against the installed project ==="
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
logged cmake -S "$top/tools/velmora-dictate" -B "$build-tool" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix"
logged cmake --build "$build-tool" -j"$jobs"
logged cmake --install "$build-tool"
echo "=== built and installed in $(elapsed "$began") ==="

run=$(mktemp -d /tmp/velmora-demo.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -m 0700 "$run/runtime"

. "$top/scripts/demo-arguments.sh"
demo_arguments "$caller" "$@"
# A natural voice for the sample: piper-tts (PyPI) in a venv of its own and
# the voice from the hub cache. Prints the voice's .onnx file; fails, saying
# why, when either cannot be had.
piper_voice() {
  local venv=${XDG_CACHE_HOME:-$HOME/.cache}/velmora/piper-tts snapshot
  local voice=en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx
  bash "$top/scripts/fetch-models.sh" --quiet --include "${voice%/*}/*" rhasspy/piper-voices >&2 ||
    { echo "the voice rhasspy/piper-voices $voice could not be fetched" >&2; return 1; }
  snapshot=$(bash "$top/scripts/fetch-models.sh" --print-path rhasspy/piper-voices) || return 1
  [ -f "$snapshot/$voice" ] && [ -f "$snapshot/$voice.json" ] ||
    { echo "rhasspy/piper-voices has no $voice" >&2; return 1; }
  if [ ! -x "$venv/bin/piper" ]; then
    echo "=== installing piper-tts into $venv ===" >&2
    ensure_packages speech-tts >&2
    rm -rf "$venv"
    { /usr/bin/python3 -m venv "$venv" && "$venv/bin/pip" install -q --disable-pip-version-check piper-tts; } >&2 ||
      { rm -rf "$venv"; echo "piper-tts could not be installed from PyPI" >&2; return 1; }
  fi
  printf '%s\n' "$snapshot/$voice"
}

if [ -z "$file" ] && [ "$source_given" = 0 ]; then
  phrase="turn on the flashlight"
  made=0
  # PocketSphinx hears espeak-ng's klatt voice best and little else: the
  # natural voice is for Whisper.
  if [ "$whisper" = 1 ]; then
    if voice=$(piper_voice); then
      echo "=== making a sample utterance with piper-tts (en_US-ljspeech-medium): \"$phrase\" ==="
      # Sampling noise off, so that every run makes the same sample; 1 dB
      # lower, since piper's peaks would clip in the resampling.
      printf '%s\n' "$phrase" | "${XDG_CACHE_HOME:-$HOME/.cache}/velmora/piper-tts/bin/piper" -m "$voice" \
        --noise-scale 0 --noise-w-scale 0 -f "$run/voice.wav" >>"$log" 2>&1 &&
        sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/sample.wav" gain -1 && made=1
      [ "$made" = 1 ] || echo "=== piper-tts failed (see $log) ==="
    fi
    [ "$made" = 1 ] || echo "=== no natural voice: the sample is made with espeak-ng instead ==="
  fi
  if [ "$made" = 0 ]; then
    voice=en-us
    [ "$whisper" = 1 ] || voice=en-us+klatt
    echo "=== making a sample utterance with espeak-ng ($voice): \"$phrase\" ==="
    espeak-ng -v "$voice" -s 150 -w "$run/voice.wav" "$phrase"
    sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/sample.wav"
  fi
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
