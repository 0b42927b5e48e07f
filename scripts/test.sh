#!/usr/bin/env bash
# Sets up a Debian 12 machine (installs the packages that are missing), then
# builds and runs the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Exits non-zero when a
# build or a test fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

. "$top/scripts/ensure-packages.sh"
ensure_packages build test demo

jobs=$(nproc)
export ECORE_NO_SYSTEM_MODULES=1

# Each stage's heading carries the wall-clock time since the start, so a slow
# stage shows in the log.
started=$SECONDS
stage() {
  local t=$((SECONDS - started))
  printf '=== [%02d:%02d] %s ===\n' $((t / 60)) $((t % 60)) "$*"
}

run_variant() {
  local name=$1; shift
  local dir="$top/build/$name"
  stage "$name build"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
  stage "$name tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

# The pretrained models the tests load from the hub cache, fetched as any
# user's are: the ASR agent's default Whisper models (English-only for en-US,
# multilingual for the rest) with the small ones of their partial results,
# which the model tests also compare with the reference, and the NLU
# sentence encoder.
stage "models (hub cache)"
bash "$top/scripts/fetch-models.sh" --quiet openai/whisper-base.en openai/whisper-tiny.en \
  openai/whisper-base openai/whisper-tiny sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2
run_variant normal
stage "API reference (doxygen, warnings are errors)"
cmake --build "$top/build/normal" --target doc
# The NLU models are trained once, by the normal build; the sanitizer build
# and the Debian packages copy them (training is deterministic).
# -O1, the sanitizers' own advice, finds what -O2 finds (optimisation only
# hides accesses) and compiles the instrumented code more than twice as fast.
trained=$top/build/normal/agents/nlu/data
run_variant asan -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF -DVELMORA_NLU_TRAINED_DIR="$trained" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG"
stage "Debian packages: build, lintian, install, run, remove"
VELMORA_NLU_TRAINED_DIR=$trained bash "$top/scripts/check-debian-packages.sh"
stage "all tests passed in both builds, and the Debian packages"
