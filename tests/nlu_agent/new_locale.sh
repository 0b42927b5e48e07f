#!/usr/bin/env bash
# A new NLU locale is one file in agents/nlu/data, and for a trained one its
# training sources in data/nlu: in a scratch copy of the source tree with a
# pattern locale (de-DE) and, unless WITH_TRAINED is 0, a trained one (en-GB)
# added from new_locale/ and nothing else changed, the NLU data is
# configured, built and installed (its own install script), and this build's
# agent, started on the installed folder, answers in both (ASK).
#
#   new_locale.sh SOURCE_DIR WORK_DIR TRAINED_DIR WITH_TRAINED ASK
#
# TRAINED_DIR: this build's trained models, lent to the scratch build; the
# new trained locale is not among them, so the scratch build trains it.
set -euo pipefail

src=$1 work=$2 trained=$3 with_trained=$4 ask=$5
fixture=$(cd "$(dirname "${BASH_SOURCE[0]}")/new_locale" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work/src"
# The tree as it stands, without build folders: git's list of its files when
# it is a git tree, else everything but build/.
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$src" && pwd -P)" ]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     tar -c --null --no-recursion --ignore-failed-read -T - -f -) 2>/dev/null | tar -x -C "$work/src"
else
  tar -C "$src" --exclude=./build -c . | tar -x -C "$work/src"
fi
[ -f "$work/src/agents/nlu/CMakeLists.txt" ] || fail "the scratch copy of $src is incomplete"

added=(de-DE)
cp "$fixture/de-DE.json" "$work/src/agents/nlu/data/"
if [ "$with_trained" != 0 ]; then
  added+=(en-GB)
  cp "$fixture/en-GB.json" "$work/src/agents/nlu/data/"
  cp "$fixture/en-GB-training.json" "$fixture/en-GB-requests.tsv" "$fixture/en-GB-dictation.txt" "$work/src/data/nlu/"
fi

log=$work/build.log
echo "--- configure, build and install the NLU data with ${added[*]} added"
cmake -S "$work/src" -B "$work/build" -DBUILD_TESTING=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_DOCS=OFF \
  -DVELMORA_NLU_ENCODER= -DVELMORA_NLU_MODEL_CACHE= -DVELMORA_NLU_TRAINED_DIR="$trained" -DCMAKE_INSTALL_PREFIX="$work/prefix" \
  >"$log" 2>&1 || { cat "$log"; fail "configure"; }
grep "NLU locales:" "$log" || true
cmake --build "$work/build" --target velmora-nlu-data -j4 >>"$log" 2>&1 || { tail -50 "$log"; fail "build"; }
cmake -DCMAKE_INSTALL_PREFIX="$work/prefix" -P "$work/build/agents/nlu/data-install/cmake_install.cmake" \
  >>"$log" 2>&1 || { tail -50 "$log"; fail "install"; }

data=$work/prefix/share/velmora/nlu-agent
expected=(de-DE.json en-US.json ko-KR.json en-US.intents en-US.slots en-US.dictation.bin)
[ "$with_trained" = 0 ] || expected+=(en-GB.json en-GB.intents en-GB.slots en-GB.dictation.bin)
for f in "${expected[@]}"; do
  [ -s "$data/$f" ] || fail "$f is not installed in $data"
done
echo "installed: $(cd "$data" && ls | tr '\n' ' ')"

echo "--- the agent on the installed folder"
filter=NewLocale.APatternLocale*
[ "$with_trained" = 0 ] || filter=NewLocale.*
VELMORA_TEST_NLU_DATA_DIR=$data "$ask" --gtest_filter="$filter" || fail "the agent did not answer as expected"
rm -rf "$work"
echo PASS
