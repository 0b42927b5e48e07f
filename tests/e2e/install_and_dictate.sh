#!/usr/bin/env bash
# Installs the project into a prefix of its own, builds velmora-dictate
# against the installed headers and pkg-config files as an outside
# application would, and runs it on a synthesised phrase: the transcript, the
# intent and the exit codes of the failures it names must come out right.
#
#   install_and_dictate.sh SOURCE_DIR WORK_DIR SANITIZED
#
# Exit 77 (skipped) in a sanitizer build, whose own configuration this
# separate plain build would only repeat, or when a tool is missing.
set -euo pipefail

src=$1
work=$2
sanitized=$3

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
  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >>"$log" 2>&1 || { cat "$log"; fail "configure"; }
cmake --build "$work/build" -j4 >>"$log" 2>&1 || { tail -50 "$log"; fail "build"; }
rm -rf "$prefix"
cmake --install "$work/build" >>"$log" 2>&1 || { tail -50 "$log"; fail "install"; }

step "build velmora-dictate against the installed project"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
pkg-config --exists velmora-ai || fail "velmora-ai.pc is not installed under $prefix"
libdir=$(pkg-config --variable=libdir velmora-ai)
cmake -S "$src/tools/velmora-dictate" -B "$work/tool" -DCMAKE_INSTALL_PREFIX="$prefix" >>"$log" 2>&1 ||
  { tail -50 "$log"; fail "configure the tool"; }
cmake --build "$work/tool" >>"$log" 2>&1 || { tail -50 "$log"; fail "build the tool"; }
cmake --install "$work/tool" >>"$log" 2>&1 || fail "install the tool"
dictate=$prefix/bin/velmora-dictate
[ -x "$dictate" ] || fail "$dictate was not installed"

run=$(mktemp -d /tmp/velmora-dictate-test.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -m 0700 "$run/runtime" "$run/no-packages"
espeak-ng -v en-us+klatt -s 150 -w "$run/voice.wav" "turn on the flashlight"
sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/sample.wav"

# The installed packages folder is the library's default: not set here. The
# agents find the libraries through the loader path they inherit.
unset VELMORA_PACKAGES_DIR
export VELMORA_RUNTIME_DIR=$run/runtime
export VELMORA_AGENT_IDLE_TIMEOUT_MS=1000
export VELMORA_LOG_LEVEL=E
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

step "velmora-dictate sample.wav"
out=$("$dictate" "$run/sample.wav") || fail "exit code $? (output: $out)"
echo "$out"
grep -qx "text: turn on the flashlight" <<<"$out" || fail "wrong transcript"
grep -q "^intent: setting_on (device_type=flashlight)" <<<"$out" || fail "wrong intent"

step "velmora-dictate --json --realtime sample.wav"
out=$("$dictate" --json --realtime "$run/sample.wav") || fail "exit code $?"
final=$(tail -n 1 <<<"$out")
echo "$final"
grep -q '^{"type":"final","text":"turn on the flashlight","intent":{"intent":"setting_on","slots":{"device_type":"flashlight"}' \
  <<<"$final" || fail "wrong JSON result"

step "velmora-dictate --voice-typing sample.wav"
out=$("$dictate" --voice-typing "$run/sample.wav") || fail "exit code $?"
echo "$out"
grep -qx "text: turn on the flashlight" <<<"$out" || fail "wrong voice-typing transcript"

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
expect_exit 6 "$dictate" --language xx-XX "$run/sample.wav"
expect_exit 5 env VELMORA_PACKAGES_DIR="$run/no-packages" "$dictate" "$run/sample.wav"
echo "PASS"
