#!/usr/bin/env bash
# Measures recognition through velmora-dictate, as an application sees it:
# whatever engine the ASR agent of the given build uses. Prints one table row
# per condition: word error rate (character error rate for Korean), the
# intents the NLU agent gave, how many files gave any text, and the time
# taken over the audio's length. Slow (about ten minutes with PocketSphinx,
# most of it making the sets; hours for --reference with whisper-small): not
# part of the test suite.
#
#   scripts/asr-quality.sh [--dev | --held-out] [--only GROUP,...] [--prefix DIR]
#                          [--jobs N] [--work DIR] [--reference MODEL]
#
#   --dev          the phrase lists for choosing settings (default)
#   --held-out     the lists kept aside: measure them once, at the end
#   --only         groups of conditions (default all): espeak silence noise
#                  phone piper nonspeech korean jsgf real
#   --prefix DIR   an installed tree to measure (DIR/bin/velmora-dictate);
#                  without it a Release tree is built under build/asr-quality
#   --jobs N       recognitions at once, each with agents of its own (default 4)
#   --work DIR     keep the audio and results there (default: a temporary
#                  folder, removed afterwards); a run cut short goes on
#                  where it stopped when given the same folder
#   --reference M  instead of velmora-dictate, the Python reference of a
#                  Whisper model from the hub (openai/whisper-base etc.),
#                  greedy, language forced, on the CPUs this runs on (use
#                  taskset); grammars are skipped
#
# The sets (made here, nothing but the phrase lists committed):
#   espeak     the phrases of data/asr/quality/en-{dev,held-out}.txt, espeak-ng
#              voices en-us en-gb en-us+f3 en-us+m3 en-gb-x-rp en-us+klatt at
#              140 and 180 words a minute, sox -R to 16 kHz mono, streamed
#   silence    the same after 1.5 s of leading silence
#   noise      the same with white noise 15 dB below the utterance's RMS
#   phone      the same through a telephone band: 300-3400 Hz, 8 kHz files
#   piper      the phrases in three natural (neural) voices, piper-tts with
#              rhasspy/piper-voices en_US-ljspeech-medium, en_US-john-medium,
#              en_GB-cori-high, sampling noise off so that runs repeat
#   nonspeech  3 s of silence, white noise, pink noise, a 440 Hz tone: the
#              column "files with text" should be 0
#   korean     data/asr/quality/ko-{dev,held-out}.txt in espeak-ng's ko voice,
#              through voice typing in ko-KR
#   jsgf       real recordings with a grammar of their phrases: the card names
#              and "go forward ten meters" of pocketsphinx-testdata with its
#              own grammars, the channel announcements of alsa-utils with
#              (front|rear|side) (left|right|center)
#   real       real read speech without a grammar: pocketsphinx-testdata's
#              five LibriVox sentences, five card names, "go forward ten
#              meters", and alsa-utils' eight channel announcements
# Recordings are read from the Debian packages where they are installed.
# Scoring (scripts/asr_quality/text_norm.py): lower case, digits written as
# words on both sides with one mapping, punctuation removed; Korean: digits as
# Sino-Korean numerals, spaces removed, characters compared.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list=dev only=espeak,silence,noise,phone,piper,nonspeech,korean,jsgf,real prefix="" jobs=4 work="" model="" keep=""
usage() { sed -n '/^#   scripts/,/^#   --reference/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --dev) list=dev ;;
    --held-out) list=held-out ;;
    --only) only=${2:?}; shift ;;
    --prefix) prefix=$(cd "${2:?}" && pwd); shift ;;
    --jobs) jobs=${2:?}; shift ;;
    --work) mkdir -p "${2:?}"; work=$(cd "$2" && pwd); keep=1; shift ;;
    --reference) model=${2:?}; shift ;;
    -h | --help) usage ;;
    *) echo "unknown argument $1" >&2; usage ;;
  esac
  shift
done
for g in ${only//,/ }; do
  case " espeak silence noise phone piper nonspeech korean jsgf real " in *" $g "*) ;; *) echo "no group $g" >&2; exit 2 ;; esac
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "--jobs wants a number" >&2; exit 2; }

cd "$top"
. "$top/scripts/ensure-packages.sh"
groups=(demo speech)
[ -n "$prefix$model" ] || groups+=(build)
[ -z "$model" ] || groups+=(speech-reference)
[[ ,$only, != *,piper,* ]] || groups+=(speech-tts)
ensure_packages "${groups[@]}"

state=$top/build/asr-quality
mkdir -p "$state"
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/velmora-asr-quality.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

# piper-tts and the hub's client (and transformers for --reference) in a
# virtual environment of this script's own; it sees Debian's python3-torch.
venv=$state/venv
python=/usr/bin/python3
if [[ ,$only, == *,piper,* || -n $model ]]; then
  [ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
  python=$venv/bin/python
  "$python" -c 'import piper, huggingface_hub' 2>/dev/null ||
    "$venv/bin/pip" install -q piper-tts huggingface_hub
  if [ -n "$model" ]; then
    # transformers 4.46 and later want a newer torch than Debian's 1.13.
    "$python" -c 'import transformers' 2>/dev/null || "$venv/bin/pip" install -q 'transformers<4.46'
  fi
fi
piper_voices=""
if [[ ,$only, == *,piper,* ]]; then
  # The hub's client keeps them in its standard cache (HF_HOME or ~/.cache/huggingface).
  # (through the library: the command-line client's output changes between versions)
  piper_voices=$("$python" -c "import huggingface_hub
print(huggingface_hub.snapshot_download('rhasspy/piper-voices', allow_patterns=['en/en_US/ljspeech/medium/*',
      'en/en_US/john/medium/*', 'en/en_GB/cori/high/*']))" 2>/dev/null)
fi

echo "making the $list sets of $only in $work" >&2
"$python" "$top/scripts/asr_quality/run.py" make "$work" "$top/data/asr/quality/en-$list.txt" \
  "$top/data/asr/quality/ko-$list.txt" "$only" "$venv/bin/piper" "$piper_voices"

if [ -n "$model" ]; then
  "$python" -c "import huggingface_hub, sys
huggingface_hub.snapshot_download(sys.argv[1], allow_patterns=['*.json', '*.txt', '*.safetensors'])" "$model" >/dev/null 2>&1
  echo "recognising with the Python reference of $model on CPUs $(taskset -pc $$ | sed 's/.*: //')" >&2
  "$python" "$top/scripts/asr_quality/run.py" reference "$work" "$model" 2> >(grep -v -e '^$' -e Warning -e forced_decoder_ids -e attention.mask >&2)
else
  if [ -z "$prefix" ]; then
    prefix=$state/prefix
    cmake -S "$top" -B "$state/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELMORA_BUILD_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" >"$state/build.log" 2>&1
    cmake --build "$state/build" -j4 >>"$state/build.log" 2>&1
    rm -rf "$prefix"
    cmake --install "$state/build" >>"$state/build.log" 2>&1
  fi
  [ -x "$prefix/bin/velmora-dictate" ] || { echo "no $prefix/bin/velmora-dictate" >&2; exit 2; }
  unset VELMORA_PACKAGES_DIR VELMORA_ASR_DOMAIN_LM
  export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  echo "recognising with $prefix/bin/velmora-dictate, $jobs at once" >&2
  "$python" "$top/scripts/asr_quality/run.py" dictate "$work" "$prefix/bin/velmora-dictate" "$jobs"
fi

echo "== $list list, $( [ -n "$model" ] && echo "reference $model" || echo "$prefix" )"
"$python" "$top/scripts/asr_quality/run.py" score "$work" "$only"
[ -z "$keep" ] || echo "(each file's words: $work/details.txt)" >&2
