#!/usr/bin/env bash
# Measures the models of a locale trained without the kept-aside part of the
# further corpora on that kept-aside part and on dictated sentences that
# were never trained on. The bounds (from the locale's training sources) sit
# a little below what the models reach today: a change that makes them worse
# fails here.
#
#   model_quality.sh TRAIN EVALUATE WORK_DIR LOCALE LOCALE_FILE KEPT_ASIDE_CORPUS DICTATION
#                    MIN_INTENT_ACCURACY MIN_SLOT_F1 MAX_FALSE_COMMANDS
#                    CMAKE CACHE_DIR SOURCE_DIR INPUTS TRAINER_SOURCES TRAINING_ARGS...
#                    [-- ENCODER_ARGS...]
#
# The models are trained as the build trains the shipped ones
# (cmake/CachedNluTraining.cmake, with CACHE_DIR, SOURCE_DIR and the
# "|"-separated INPUTS and TRAINER_SOURCES of the build): kept under a key of
# everything they are made from, so that a machine trains them once and
# copies them after, until a source or the trainer changes. CACHE_DIR empty:
# always trained.
#
# Training is deterministic, and a copy is only as good as that: the files
# that do not depend on the encoder (all but the fine-tuned encoder's) are
# trained again here, on the words alone (about two minutes on two CPUs,
# the fine-tuning five more), and must come out byte for byte as the set
# measured, copied or just trained. The fine-tuning's own determinism is
# checked on a small set (test-nlu-agent's IntentEncoderTraining).
set -euo pipefail

train=$1 evaluate=$2 work=$3 locale=$4 locale_file=$5 corpus=$6 dictation=$7
min_accuracy=$8 min_f1=$9 max_false=${10}
cmake=${11} cache_dir=${12} source_dir=${13} inputs=${14} trainer_sources=${15}
shift 15
training=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do training+=("$1"); shift; done
[ $# -gt 0 ] && shift
encoder=("$@")

join() { local IFS='|'; echo "$*"; }

names=("$locale.intents" "$locale.slots" "$locale.dictation.bin")
[ ${#encoder[@]} -eq 0 ] || names+=("$locale.encoder")

rm -rf "$work"
mkdir -p "$work/measured" "$work/again"
"$cmake" -DTRAINER="$train" -DLOCALE="$locale" -DOUT_DIR="$work/measured" -DCACHE_DIR="$cache_dir" \
  -DSOURCE_DIR="$source_dir" -DNAMES="$(join "${names[@]}")" \
  -DARGS="$(join --keep-aside "${training[@]}" "${encoder[@]}")" \
  -DINPUTS="$inputs" -DTRAINER_SOURCES="$trainer_sources" -P "$source_dir/cmake/CachedNluTraining.cmake"
"$train" --locale "$locale" --out-dir "$work/again" --keep-aside "${training[@]}"
compared=0
for path in "$work/again/$locale".*; do
  f=$(basename "$path")
  cmp "$work/measured/$f" "$work/again/$f" || { echo "FAIL: two trainings gave different $f"; exit 1; }
  compared=$((compared + 1))
done
[ "$compared" -ge 3 ] || { echo "FAIL: the second training wrote $compared model files"; exit 1; }
cp "$locale_file" "$work/measured/$locale.json"
"$evaluate" --data-dir "$work/measured" --locale "$locale" --corpus "$corpus" --kept-aside --dictation "$dictation" \
  --min-intent-accuracy "$min_accuracy" --min-slot-f1 "$min_f1" --max-false-commands "$max_false"
rm -rf "$work"
