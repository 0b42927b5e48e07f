#!/usr/bin/env bash
# Checks of the installed project as outside applications see it.
#
#   installed_tree.sh STEP SOURCE_DIR BUILD_DIR WORK_DIR CONFIGURED_PREFIX SANITIZED
#
# STEP is one of
#   install    cmake --install BUILD_DIR into WORK_DIR/prefix, and package
#              files there that launch the agents of that prefix
#   consumers  a small program built against the prefix through the CMake
#              package and through pkg-config; both builds run
#   examples   examples/ built through the CMake package; the ASR, NLU and
#              voice-typing examples run on a synthesised sample
#   window     the Elementary example under Xvfb: a click on its button, the
#              agent records the sample, the text must land in the entry; a
#              screenshot is kept in WORK_DIR/dictation-window.png
# Exit 77 (skipped) in a sanitizer build, whose libraries need the sanitizer
# runtime in every program linked against them, or when a tool is missing.
set -euo pipefail

step=$1 src=$2 build=$3 work=$4 configured_prefix=$5 sanitized=$6
prefix=$work/prefix

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "skipped: $*"; exit 77; }
need() { local t; for t in "$@"; do command -v "$t" >/dev/null || skip "$t is not installed"; done; }

case $sanitized in 1|ON|TRUE) skip "the sanitizer build's libraries need the sanitizer runtime";; esac

# What every program run against the prefix needs: its libraries, its
# package files, a runtime folder of its own.
use_prefix() {
  run=$(mktemp -d /tmp/velmora-installed.XXXXXX)
  trap 'kill_started; rm -rf "$run"' EXIT
  mkdir -m 0700 "$run/runtime"
  export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export VELMORA_PACKAGES_DIR=$work/packages
  export VELMORA_RUNTIME_DIR=$run/runtime
  export VELMORA_NLU_DATA_DIR=$prefix/share/velmora/nlu-agent
  export VELMORA_ASR_DOMAIN_LM=$prefix/share/velmora/asr-agent/en-US-domain.lm.bin
  export VELMORA_AGENT_IDLE_TIMEOUT_MS=1000
  export VELMORA_LOG_LEVEL=E
  # As on a headless machine: no system bus, and no ECORE_NO_SYSTEM_MODULES
  # (the programs keep Ecore's system modules off themselves).
  unset ECORE_NO_SYSTEM_MODULES
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/no-system-bus
  # The examples' expected texts are PocketSphinx's (see tests/support/main.cc).
  export VELMORA_WHISPER_MODEL=${VELMORA_WHISPER_MODEL:-/nonexistent/velmora-tests-use-pocketsphinx}
}
# Fails when a program's stderr ($1) holds an EFL error block.
quiet_efl() { ! grep -q 'ERR<' "$1" || { cat "$1"; fail "$2 printed EFL errors"; }; }
started=()
kill_started() { local p; for p in ${started[@]+"${started[@]}"}; do kill "$p" 2>/dev/null || true; done; }

# A 16 kHz mono utterance of espeak-ng: $run/sample.wav.
make_sample() {
  need espeak-ng sox
  espeak-ng -v en-us+klatt -s 150 -w "$run/voice.wav" "$1"
  sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/sample.wav"
}

case $step in
install)
  rm -rf "$prefix" "$work/packages"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
  # The installed package files name the agents under the configured
  # prefix; these name the same files under this one.
  mkdir -p "$work/packages"
  for f in "$prefix"/share/velmora/packages/*.package; do
    sed "s|^exec=$configured_prefix/|exec=$prefix/|" "$f" > "$work/packages/$(basename "$f")"
  done
  ls "$prefix/lib/cmake/VelmoraAI/VelmoraAIConfig.cmake" "$prefix/lib/pkgconfig/velmora-ai.pc" >/dev/null ||
    fail "the CMake package or the pkg-config file is missing"
  echo "installed into $prefix"
  ;;

consumers)
  need cc pkg-config
  use_prefix
  rm -rf "$work/consumer-cmake"
  cmake -S "$src/tests/install/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configure through the CMake package"; }
  cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "build through the CMake package"; }
  out=$("$work/consumer-cmake/consumer") || fail "the CMake-built consumer: $out"
  [ "$out" = "Invalid Parameter" ] || fail "the CMake-built consumer printed: $out"
  echo "CMake package: built and ran"

  pc=(pkg-config --define-variable=prefix="$prefix")
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/consumer-pc" "$src/tests/install/consumer/consumer.c" \
    $("${pc[@]}" --cflags --libs velmora-ai) || fail "build through pkg-config"
  out=$("$work/consumer-pc") || fail "the pkg-config-built consumer: $out"
  [ "$out" = "Invalid Parameter" ] || fail "the pkg-config-built consumer printed: $out"
  echo "pkg-config: built and ran"
  ;;

examples)
  use_prefix
  rm -rf "$work/examples"
  cmake -S "$src/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" >"$work/examples.log" 2>&1 ||
    { cat "$work/examples.log"; fail "configure the examples"; }
  cmake --build "$work/examples" -j4 >>"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "build the examples"; }
  make_sample "turn on the flashlight"

  out=$(printf 'turn on the flashlight\nthe weather was lovely\n' | "$work/examples/nlu-intent" 2>"$run/err") ||
    fail "nlu-intent exited $?: $out"
  quiet_efl "$run/err" nlu-intent
  echo "$out"
  grep -q $'^turn on the flashlight\t{"intent":"setting_on"' <<<"$out" || fail "nlu-intent: no command"
  grep -qx $'the weather was lovely\t(not a command)' <<<"$out" || fail "nlu-intent: a command from dictation"

  out=$("$work/examples/asr-stream-wav" "$run/sample.wav" 2>"$run/err") || fail "asr-stream-wav exited $?: $out"
  quiet_efl "$run/err" asr-stream-wav
  echo "$out"
  grep -q '^partial: ' <<<"$out" || fail "asr-stream-wav: no partial result"
  grep -qx 'text: turn on the flashlight' <<<"$out" || fail "asr-stream-wav: wrong text"
  # Floating-point samples at a rate the library does not take (resampled).
  sox "$run/sample.wav" -e floating-point -b 32 -r 96000 "$run/sample-float.wav"
  out=$("$work/examples/asr-stream-wav" "$run/sample-float.wav") || fail "asr-stream-wav exited $?: $out"
  grep -qx 'text: turn on the flashlight' <<<"$out" || fail "asr-stream-wav, 96 kHz floating point: wrong text ($out)"

  # Agents of its own (a runtime folder of its own), so that the ASR agent
  # knows this run's audio source whichever way it learns it.
  mkdir -m 0700 "$run/runtime-vt"
  out=$(VELMORA_RUNTIME_DIR=$run/runtime-vt VELMORA_ASR_AUDIO_SOURCE=$run/sample.wav \
        "$work/examples/voicetyping-console" </dev/null 2>"$run/err") ||
    fail "voicetyping-console exited $?: $out"
  quiet_efl "$run/err" voicetyping-console
  echo "$out"
  grep -qx 'text: turn on the flashlight' <<<"$out" || fail "voicetyping-console: wrong text"
  ;;

window)
  need Xvfb xdotool import
  use_prefix
  [ -x "$work/examples/dictation-window" ] || fail "the examples step did not build dictation-window"
  make_sample "turn on the flashlight"
  # A display number of this run's own: the lowest free one from 90.
  display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 640x360x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  started+=($!)
  export DISPLAY=:$display
  timeout 30 bash -c "until xdotool getdisplaygeometry >/dev/null 2>&1; do sleep 0.1; done" || fail "Xvfb did not start"

  mkdir -m 0700 "$run/runtime-window"
  VELMORA_RUNTIME_DIR=$run/runtime-window VELMORA_ASR_AUDIO_SOURCE=$run/sample.wav \
    "$work/examples/dictation-window" >"$run/out" 2>"$run/err" &
  app=$!
  started+=($app)
  # wait_for PATTERN [COUNT]: until COUNT (default 1) lines of the output match.
  wait_for() {
    timeout 90 bash -c "until [ \$(grep -c '$1' '$run/out') -ge ${2:-1} ]; do kill -0 $app 2>/dev/null || exit 1; sleep 0.1; done"
  }
  wait_for '^ready' || { cat "$run/out" "$run/err"; fail "the window did not connect to the agents"; }
  window=$(xdotool search --sync --name '^Dictation$' | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # The button is the bottom row of the window. Two dictations, one after
  # the other, land in the entry as two phrases.
  xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 12)) click 1
  wait_for '^intent: ' || { cat "$run/out" "$run/err"; fail "no final result with its intent"; }
  # The second click once recording has ended (the button says "Speak" again).
  timeout 30 bash -c "until [ \"\$(grep '^state: ' '$run/out' | tail -n 1)\" = 'state: 1' ]; do sleep 0.1; done" ||
    fail "recording did not end after the first dictation"
  xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 12)) click 1
  wait_for '^intent: ' 2 || { cat "$run/out" "$run/err"; fail "no second final result"; }
  import -window root "$run/shot.png"
  kill -TERM "$app"
  wait "$app" || fail "dictation-window exited $?"
  cat "$run/out"
  [ "$(grep -cx 'final: turn on the flashlight' "$run/out")" = 2 ] || fail "wrong final results"
  grep -qx 'intent: setting_on' "$run/out" || fail "wrong intent"
  grep -qx 'entry: turn on the flashlight turn on the flashlight' "$run/out" ||
    fail "the two dictations are not in the entry, one space apart"
  quiet_efl "$run/err" dictation-window
  colours=$(identify -format '%k' "$run/shot.png")
  [ "$colours" -gt 16 ] || fail "the screenshot is blank ($colours colours)"
  convert "$run/shot.png" -crop 480x240+0+0 +repage "$work/dictation-window.png"
  echo "screenshot: $work/dictation-window.png"
  ;;
*) fail "unknown step $step";;
esac
