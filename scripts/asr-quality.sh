#!/usr/bin/env bash
# Measures dictation through velmora-dictate, as an application sees it: the
# word error rate and the intents of spoken commands, and the word error rate
# of real read speech.
#
#   scripts/asr-quality.sh [measure|tuning]
#
# Spoken commands: the phrases of data/asr/speech/measure.txt (held out:
# nothing is tuned on them) or tuning.txt, synthesised with espeak-ng
# (en-us+klatt, 150 words a minute) and converted with sox -R to 16 kHz mono,
# each recognised streamed (the client sends the audio) and through voice
# typing (the agent records the file).
#
# Real speech, recordings of people taken from Debian packages at run time
# (not copied into the repository): pocketsphinx-testdata (five LibriVox
# sentences read by one speaker, five card names and "go forward ten meters"
# by others) and alsa-utils (eight two-word channel announcements by one
# speaker).
#
# Builds and installs a Release tree of its own under build/asr-quality.
set -euo pipefail

set_name=${1:-measure}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
. "$top/scripts/ensure-packages.sh"
ensure_packages build demo speech

phrases=$top/data/asr/speech/$set_name.txt
[ -f "$phrases" ] || { echo "no phrase set $phrases" >&2; exit 2; }

work=$top/build/asr-quality
prefix=$work/prefix
mkdir -p "$work"
cmake -S "$top" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELMORA_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/build.log" 2>&1
cmake --build "$work/build" -j"$(nproc)" >>"$work/build.log" 2>&1
rm -rf "$prefix"
cmake --install "$work/build" >>"$work/build.log" 2>&1
dictate=$prefix/bin/velmora-dictate

run=$(mktemp -d /tmp/velmora-asr-quality.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -m 0700 "$run/runtime"
unset VELMORA_PACKAGES_DIR VELMORA_ASR_DOMAIN_LM
export VELMORA_RUNTIME_DIR=$run/runtime
export VELMORA_AGENT_IDLE_TIMEOUT_MS=5000
export VELMORA_LOG_LEVEL=E
export ECORE_NO_SYSTEM_MODULES=1
export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# list lines: WAV<TAB>reference<TAB>expected intent (may be empty)
commands=$run/commands.tsv real=$run/real.tsv
: >"$commands"
n=0
while IFS=$'\t' read -r text intent; do
  case $text in '#'* | '') continue ;; esac
  n=$((n + 1))
  espeak-ng -v en-us+klatt -s 150 -w "$run/c$n-voice.wav" "$text"
  sox -R "$run/c$n-voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/c$n.wav" 2>/dev/null
  printf '%s\t%s\t%s\n' "$run/c$n.wav" "$text" "${intent:-}" >>"$commands"
done <"$phrases"

: >"$real"
data=/usr/share/pocketsphinx/test/data
for list in "$data/librivox/transcription" "$data/cards/cards.transcription"; do
  dir=$(dirname "$list")
  sed -n 's/^<s> \(.*\) <\/s> (\(.*\))$/\2\t\1/p' "$list" | while IFS=$'\t' read -r id text; do
    printf '%s\t%s\t\n' "$dir/$id.wav" "$(echo $text)" >>"$real"
  done
done
sox -t raw -r 16000 -e signed-integer -b 16 -c 1 "$data/goforward.raw" "$run/goforward.wav"
printf '%s\t%s\t\n' "$run/goforward.wav" "go forward ten meters" >>"$real"
for name in Front_Center Front_Left Front_Right Rear_Center Rear_Left Rear_Right Side_Left Side_Right; do
  sox "/usr/share/sounds/alsa/$name.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/$name.wav"
  printf '%s\t%s\t\n' "$run/$name.wav" "$(echo "$name" | tr 'A-Z_' 'a-z ')" >>"$real"
done

# recognise LIST MODE: LIST with WAV<TAB>reference<TAB>intent<TAB>hypothesis<TAB>found intent
recognise() {
  local list=$1 mode=$2 wav ref intent out text found
  while IFS=$'\t' read -r wav ref intent; do
    if [ "$mode" = voice-typing ]; then
      out=$("$dictate" --voice-typing "$wav" 2>/dev/null) || true
    else
      out=$("$dictate" "$wav" 2>/dev/null) || true
    fi
    text=$(sed -n 's/^text: //p' <<<"$out" | tr '\n' ' ' | sed 's/ *$//')
    found=$(sed -n 's/^intent: \([a-z_]*\).*/\1/p' <<<"$out" | head -n 1)
    printf '%s\t%s\t%s\t%s\t%s\n' "$wav" "$ref" "$intent" "$text" "$found"
  done <"$list"
}

score() {
  python3 - "$1" "$2" <<'EOF'
import sys
name, path = sys.argv[1], sys.argv[2]
errors = words = right = asked = 0
lines = []
for line in open(path):
    wav, ref, intent, hyp, found = (line.rstrip("\n").split("\t") + [""] * 5)[:5]
    r, h = ref.split(), hyp.split()
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
    errors += d[len(h)]
    words += len(r)
    if intent:
        asked += 1
        right += found == intent
    lines.append(f"  {d[len(h)]} | {ref} -> {hyp}" + (f"  [{found or 'none'} / {intent}]" if intent else ""))
print(f"{name}: WER {100.0 * errors / max(words, 1):.1f}% ({errors}/{words} words)"
      + (f", intents {right}/{asked}" if asked else ""))
print("\n".join(lines))
EOF
}

recognise "$commands" stream >"$run/c-stream.tsv"
recognise "$commands" voice-typing >"$run/c-vt.tsv"
recognise "$real" stream >"$run/r-stream.tsv"
echo "== $set_name: espeak-ng commands, streamed"; score "commands streamed" "$run/c-stream.tsv"
echo "== $set_name: espeak-ng commands, voice typing"; score "commands voice typing" "$run/c-vt.tsv"
echo "== real read speech, streamed"; score "real speech" "$run/r-stream.tsv"
