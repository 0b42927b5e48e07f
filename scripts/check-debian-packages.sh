#!/usr/bin/env bash
# Builds the Debian packages of the project (Release, configured for /usr)
# into build/deb, checks them with lintian (no errors allowed), installs
# them with dpkg -i, runs the installed velmora-dictate on a sample made
# with espeak-ng (the agents start from the system's package files), and
# removes the packages again. Needs root (sudo otherwise).
#
#   bash scripts/check-debian-packages.sh
#
# With VELMORA_NLU_TRAINED_DIR set (as scripts/test.sh does), the NLU models
# trained by another build of this tree are copied instead of trained again.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$top/build/deb
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export ECORE_NO_SYSTEM_MODULES=1

echo "--- configure and build for /usr"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DVELMORA_BUILD_BENCH=OFF ${VELMORA_NLU_TRAINED_DIR:+-DVELMORA_NLU_TRAINED_DIR="$VELMORA_NLU_TRAINED_DIR"} \
  >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
cmake --build "$dir" -j"$(nproc)" >>"$dir.log" 2>&1 || { tail -50 "$dir.log"; exit 1; }

echo "--- cpack -G DEB"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >>"$dir.log" 2>&1) || { tail -50 "$dir.log"; exit 1; }
packages=(libvelmora-ai0 libvelmora-ai-dev velmora-agents velmora-tools)
debs=()
for p in "${packages[@]}"; do
  f=$(ls "$dir/${p}_"*.deb)
  debs+=("$f")
  echo "$(basename "$f"): $(dpkg-deb -f "$f" Depends)"
done

echo "--- lintian"
report=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$report" ] || echo "$report"
if grep -q '^E:' <<<"$report"; then
  echo "FAIL: lintian reports errors"
  exit 1
fi

run=$(mktemp -d /tmp/velmora-deb.XXXXXX)
# dpkg refuses to start while another package tool holds its lock (an
# install elsewhere, an unattended upgrade): wait for it, up to ten minutes.
# The output goes to the file given first.
dpkg_when_free() {
  local log=$1
  shift
  for _ in $(seq 120); do
    if $sudo dpkg "$@" >"$log" 2>&1; then return 0; fi
    grep -q 'lock was locked by another process' "$log" || return 1
    sleep 5
  done
  return 1
}
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    echo "--- dpkg --purge"
    dpkg_when_free "$run/purge.log" --purge "${packages[@]}" || cat "$run/purge.log"
  fi
  rm -rf "$run"
}
trap cleanup EXIT

echo "--- dpkg -i"
installed=1
dpkg_when_free "$run/dpkg.log" -i "${debs[@]}" || { cat "$run/dpkg.log"; exit 1; }

# dictate VOICE ENGINE: the installed velmora-dictate on "turn on the
# flashlight" in an espeak-ng voice. Nothing but the installed system: the
# packages folder, the agents and their data are the defaults compiled for
# /usr. ENGINE pocketsphinx names no Whisper model, so PocketSphinx serves;
# whisper leaves the agent its default model from the hub cache.
dictate() {
  local voice=$1 engine=$2 whisper=()
  # A runtime folder per engine, so that each run starts agents of its own.
  mkdir -m 0700 "$run/runtime-$engine"
  [ "$engine" = whisper ] || whisper=(VELMORA_WHISPER_MODEL=/nonexistent/velmora-check-uses-pocketsphinx)
  espeak-ng -v "$voice" -s 150 -w "$run/voice.wav" "turn on the flashlight"
  sox -R "$run/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/sample.wav"
  out=$(env -u VELMORA_PACKAGES_DIR -u VELMORA_NLU_DATA_DIR -u VELMORA_ASR_MODELS_DIR -u LD_LIBRARY_PATH \
          -u VELMORA_WHISPER_MODEL "${whisper[@]}" \
          VELMORA_RUNTIME_DIR="$run/runtime-$engine" VELMORA_AGENT_IDLE_TIMEOUT_MS=1000 VELMORA_LOG_LEVEL=E \
          /usr/bin/velmora-dictate "$run/sample.wav") || { rc=$?; echo "$out"; echo "FAIL: velmora-dictate exited $rc"; exit 1; }
  echo "$out"
  # The words, whatever the engine's case and punctuation.
  tr 'A-Z' 'a-z' <<<"$out" | tr -d '.,!?' | grep -qx "text: turn on the flashlight" ||
    { echo "FAIL: wrong transcript ($engine)"; exit 1; }
  grep -q "^intent: setting_on" <<<"$out" || { echo "FAIL: wrong intent ($engine)"; exit 1; }
}
echo "--- velmora-dictate from /usr/bin on a sample, PocketSphinx"
dictate en-us+klatt pocketsphinx
if bash "$top/scripts/fetch-models.sh" --print-path openai/whisper-base >/dev/null 2>&1; then
  echo "--- velmora-dictate from /usr/bin on a sample, Whisper (openai/whisper-base from the hub cache)"
  dictate en-us whisper
else
  echo "--- openai/whisper-base is not in the hub cache: the Whisper run is left out"
fi
[ -f /usr/share/man/man1/velmora-dictate.1.gz ] || { echo "FAIL: velmora-dictate has no man page"; exit 1; }
echo "PASS"
