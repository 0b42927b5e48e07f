#!/usr/bin/env bash
# Installs the project into a prefix of its own, builds velmora-dictate
# against the installed headers and pkg-config files as an outside
# application would, and runs it on a synthesised phrase: the transcript, the
# intent and the exit codes of the failures it names must come out right.
#
#   install_and_dictate.sh SOURCE_DIR WORK_DIR SANITIZED [TRAINED_DIR]
#
# TRAINED_DIR: the NLU models this tree's build trained, lent to the
# separate build instead of training them again.
# Exit 77 (skipped) in a sanitizer build, whose own configuration this
# separate plain build would only repeat, or when a tool is missing.
set -euo pipefail

src=$1
work=$2
sanitized=$3
trained=${4:-}

if [ "$sanitized" = 1 ] || [ "$sanitized" = ON ] || [ "$sanitized" = TRUE ]; then
  echo "skipped: the sanitizer build runs the same plain install as the normal build"
  exit 77
fi
for tool in espeak-ng sox pkg-config cmake; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

prefix=$work/prefix
mkdir -p "$work"
log=$work/build.log
: > "$log"
step() { echo "--- $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "configure, build and install into $prefix"
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" ${trained:+-DVELMORA_NLU_TRAINED_DIR="$trained"} \
  >>"$log" 2>&1 || { cat "$log"; fail "configure"; }
cmake --build "$work/build" -j4 >>"$log" 2>&1 || { tail -50 "$log"; fail "build"; }
rm -rf "$prefix"
cmake --install "$work/build" >>"$log" 2>&1 || { tail -50 "$log"; fail "install"; }

step "the project's install: the tool in bin, the agents in libexec/velmora"
[ -x "$prefix/bin/velmora-dictate" ] || fail "cmake --install did not install bin/velmora-dictate"
for agent in velmora-asr-agent velmora-nlu-agent; do
  [ -x "$prefix/libexec/velmora/$agent" ] || fail "$agent is not in libexec/velmora"
  [ ! -e "$prefix/bin/$agent" ] || fail "$agent is installed as a user command"
  "$prefix/libexec/velmora/$agent" --version | grep -qx "$agent [0-9.]*" || fail "$agent --version"
  "$prefix/libexec/velmora/$agent" --help | grep -q "^Usage: $agent" || fail "$agent --help"
done

step "build velmora-dictate against the installed project"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
pkg-config --exists velmora-ai || fail "velmora-ai.pc is not installed under $prefix"
libdir=$(pkg-config --variable=libdir velmora-ai)
tool_prefix=$work/tool-prefix
rm -rf "$tool_prefix"
cmake -S "$src/tools/velmora-dictate" -B "$work/tool" -DCMAKE_INSTALL_PREFIX="$tool_prefix" >>"$log" 2>&1 ||
  { tail -50 "$log"; fail "configure the tool"; }
cmake --build "$work/tool" >>"$log" 2>&1 || { tail -50 "$log"; fail "build the tool"; }
cmake --install "$work/tool" >>"$log" 2>&1 || fail "install the tool"
dictate=$tool_prefix/bin/velmora-dictate
[ -x "$dictate" ] || fail "$dictate was not installed"
"$dictate" --version | grep -qx "velmora-dictate $(pkg-config --modversion velmora-ai)" || fail "--version"
"$dictate" --help | grep -q "^Usage: velmora-dictate" || fail "--help"

run=$(mktemp -d /tmp/velmora-dictate-test.XXXXXX)
# The agents this script started (found by the runtime folder in their
# environment) end with it.
stop_agents() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    if { tr '\0' '\n' <"$f"; } 2>/dev/null | grep -Eqx "VELMORA_RUNTIME_DIR=$run/runtime(-mic)?"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
}
trap 'stop_agents; rm -rf "$run"' EXIT
mkdir -m 0700 "$run/runtime" "$run/no-packages"
say() {  # say TEXT FILE.wav
  espeak-ng -v en-us+klatt -s 150 -w "$run/voice.wav" "$1"
  sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$2"
}
say "turn on the flashlight" "$run/sample.wav"
say "open the camera" "$run/camera.wav"
# A file longer than one utterance: ten phrases three times over, a second
# of silence after each (about 75 s).
phrases=("turn on the flashlight" "open the camera" "close the browser" "what time is it" "take a photo"
         "increase the brightness" "play some music" "volume up" "call my mother" "go to the next page")
parts=()
for round in 1 2 3; do
  for i in "${!phrases[@]}"; do
    say "${phrases[$i]}" "$run/p$round-$i.wav"
    sox "$run/p$round-$i.wav" "$run/q$round-$i.wav" pad 0 1
    parts+=("$run/q$round-$i.wav")
  done
done
sox "${parts[@]}" "$run/long.wav"
grammar_rule=$(printf '%s | ' "${phrases[@]}")
printf '#JSGF V1.0;\ngrammar commands;\npublic <commands> = ( %s )+;\n' "${grammar_rule% | }" > "$run/commands.jsgf"

# The installed packages folder is the library's default: not set here. The
# agents find the libraries through the loader path they inherit.
unset VELMORA_PACKAGES_DIR VELMORA_ASR_AUDIO_SOURCE
export VELMORA_RUNTIME_DIR=$run/runtime
# Long enough that a run waiting for the agents' idle exit would hit its
# step's time limit instead of passing.
export VELMORA_AGENT_IDLE_TIMEOUT_MS=600000
export VELMORA_LOG_LEVEL=E
# The expected texts are PocketSphinx's (see tests/support/main.cc).
export VELMORA_WHISPER_MODEL=${VELMORA_WHISPER_MODEL:-/nonexistent/velmora-tests-use-pocketsphinx}
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

step "velmora-dictate sample.wav, its output read from a pipe"
# The agents it starts keep none of its descriptors: the command
# substitution ends with the tool, not with the agents' idle exit.
out=$(timeout 300 "$dictate" "$run/sample.wav") || fail "exit code $? (output: $out)"
echo "$out"
grep -qx "text: turn on the flashlight" <<<"$out" || fail "wrong transcript"
grep -q "^intent: setting_on (device_type=flashlight)" <<<"$out" || fail "wrong intent"
ls "$run/runtime"/*.log >/dev/null 2>&1 || fail "the agents wrote no log of their own"

step "velmora-dictate --json --realtime --language en-us sample.wav"
out=$(timeout 300 "$dictate" --json --realtime --language en-us "$run/sample.wav") || fail "exit code $?"
final=$(tail -n 1 <<<"$out")
echo "$final"
grep -q '^{"type":"final","text":"turn on the flashlight","intent":{"intent":"setting_on","slots":{"device_type":"flashlight"}' \
  <<<"$final" || fail "wrong JSON result"

step "velmora-dictate --grammar commands.jsgf long.wav: to the end of the file"
out=$(timeout 300 "$dictate" --grammar "$run/commands.jsgf" "$run/long.wav") || fail "exit code $?"
echo "$out" | grep '^text:'
texts=$(grep -c '^text:' <<<"$out")
[ "$texts" -ge 2 ] || fail "one utterance for a file of $(soxi -D "$run/long.wav") s"
words=$(grep '^text:' <<<"$out" | sed 's/^text: //' | wc -w)
expected=$(printf '%s ' "${phrases[@]}" "${phrases[@]}" "${phrases[@]}" | wc -w)
echo "$words of $expected words recognised"
[ "$words" -ge $((expected * 9 / 10)) ] || fail "audio was dropped: $words of $expected words"
grep '^text:' <<<"$out" | tail -n 1 | grep -q "go to the next page$" || fail "the end of the file was not recognised"

step "velmora-dictate on sample.wav as 32-bit float, 8-bit, 96 kHz stereo and 8 kHz"
for shape in "-e floating-point -b 32" "-e unsigned-integer -b 8" "-r 96000 -c 2 -b 24" "-r 8000"; do
  # shellcheck disable=SC2086
  sox -R "$run/sample.wav" $shape "$run/shape.wav"
  out=$(timeout 300 "$dictate" --grammar "$run/commands.jsgf" "$run/shape.wav") || fail "$shape: exit code $?"
  grep -qx "text: turn on the flashlight" <<<"$out" || fail "$shape: wrong transcript ($out)"
done
sox -n -r 16000 -c 1 -b 16 "$run/empty.wav" trim 0 0
set +e
timeout 300 "$dictate" "$run/empty.wav" >/dev/null 2>"$run/err"
status=$?
set -e
[ "$status" = 3 ] || fail "a file without audio: exit $status, not 3"

step "velmora-dictate --voice-typing long.wav: to the end of the file"
out=$(timeout 300 "$dictate" --voice-typing "$run/long.wav") || fail "exit code $?"
echo "$out"
# Dictation, not the grammar: its words vary, but the third round's
# "increase the brightness" and "play some music" (past 60 s) must be there.
heard=$(grep '^text:' <<<"$out" | tr ' ' '\n' | grep -cx "brightness\|music" || true)
[ "$heard" -ge 5 ] || fail "the end of the file was not recognised ($heard of 6 words)"

step "a closed or full output ends the tool with an error"
set +e
timeout 300 "$dictate" --json "$run/long.wav" | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
set -e
[ "$status" = 8 ] || fail "--json long.wav | head -1: exit $status, not 8"
set +e
timeout 300 "$dictate" "$run/sample.wav" >/dev/full 2>"$run/err"
status=$?
set -e
[ "$status" = 8 ] || fail "> /dev/full: exit $status, not 8"
grep -q "cannot write the output" "$run/err" || fail "no message for the write error"

step "SIGHUP ends a run like SIGINT"
mkfifo "$run/fifo"
timeout 300 "$dictate" --json --realtime "$run/long.wav" >"$run/fifo" 2>/dev/null &
pid=$!
exec 3<"$run/fifo"
read -r _ <&3 || fail "no output before the hang-up"
kill -HUP "$pid"
set +e
wait "$pid"
status=$?
set -e
exec 3<&-
[ "$status" = 130 ] || fail "after SIGHUP: exit $status, not 130"

step "voice typing records each run's own file"
out=$(timeout 300 "$dictate" --voice-typing "$run/sample.wav") || fail "exit code $?"
echo "$out"
grep -qx "text: turn on the flashlight" <<<"$out" || fail "wrong voice-typing transcript"
# The ASR agent of the run before is still running: it must not record that
# run's file again.
out=$(timeout 300 "$dictate" --voice-typing "$run/camera.wav") || fail "exit code $?"
echo "$out"
# Dictation of the camera phrase varies with the model; what matters is
# that it is that file's speech, not the flashlight's again.
own_text() {  # own_text FILE: true when FILE's text line is the camera phrase's dictation
  grep -q '^text: ' "$1" && ! grep -qx "text: turn on the flashlight" "$1" &&
    ! grep -qx "text: (nothing recognised)" "$1"
}
printf '%s\n' "$out" > "$run/vt0"
own_text "$run/vt0" || fail "the second run did not get its own file"

step "two voice-typing runs at once and a streaming run beside them"
timeout 300 "$dictate" --voice-typing "$run/sample.wav" >"$run/vt1" 2>&1 & vt1=$!
timeout 300 "$dictate" --voice-typing "$run/camera.wav" >"$run/vt2" 2>&1 & vt2=$!
timeout 300 "$dictate" --realtime "$run/sample.wav" >"$run/st" 2>&1 & st=$!
wait "$vt1" || fail "voice typing 1: exit $? ($(cat "$run/vt1"))"
wait "$vt2" || fail "voice typing 2: exit $? ($(cat "$run/vt2"))"
wait "$st" || fail "streaming: exit $? ($(cat "$run/st"))"
cat "$run/vt1" "$run/vt2" "$run/st"
grep -qx "text: turn on the flashlight" "$run/vt1" || fail "voice typing 1 got another text"
own_text "$run/vt2" || fail "voice typing 2 got another text"
grep -qx "text: turn on the flashlight" "$run/st" || fail "the streaming run was disturbed"

step "velmora-dictate --voice-typing --source alsa:testmic"
# ALSA's file plugin: a capture device that plays a raw utterance, set up as
# docs/agents.md tells a user: its configuration file, taken from there, as
# the only file ALSA_CONFIG_PATH names.
sox "$run/sample.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$run/sample.raw"
sed -n '/^      <\/usr\/share\/alsa\/alsa.conf>$/,/^      pcm.testmic /{s/^      //;p}' "$src/docs/agents.md" |
  sed "s|/path/utterance.raw|$run/sample.raw|" > "$run/testmic.conf"
grep -q '^pcm.testmic ' "$run/testmic.conf" || fail "no test microphone configuration in docs/agents.md"
mkdir -m 0700 "$run/runtime-mic"
out=$(VELMORA_RUNTIME_DIR=$run/runtime-mic ALSA_CONFIG_PATH=$run/testmic.conf \
      timeout 300 "$dictate" --voice-typing --source alsa:testmic) || fail "exit code $?"
echo "$out"
grep -qx "text: turn on the flashlight" <<<"$out" || fail "wrong transcript from the capture device"

step "exit codes"
printf 'not audio\n' > "$run/text.wav"
expect_exit() {
  local want=$1; shift
  set +e
  "$@" >"$run/out" 2>"$run/err"
  local got=$?
  set -e
  [ "$got" = "$want" ] || { cat "$run/err"; fail "$* exited $got, not $want"; }
  echo "$want: $(tail -n 1 "$run/err")"
}
expect_exit 2 "$dictate"
expect_exit 3 "$dictate" "$run/missing.wav"
expect_exit 4 "$dictate" "$run/text.wav"
expect_exit 4 "$dictate" --language xx-yy "$run/sample.wav"
grep -q "language xx-YY is not installed" "$run/err" || fail "no clear message for a missing language"
expect_exit 2 "$dictate" --timeout 0 "$run/sample.wav"
grep -q "more than 0 and at most 86400" "$run/err" || fail "--timeout does not state its range"
expect_exit 5 env VELMORA_PACKAGES_DIR="$run/no-packages" "$dictate" "$run/sample.wav"
echo "PASS"
