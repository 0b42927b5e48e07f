#!/usr/bin/env bash
# Trains the models of a locale without the kept-aside part of the further
# corpora, twice, checks that both runs gave the same files (training is
# deterministic), and measures them on the kept-aside part of a corpus and
# on dictated sentences that were never trained on. The bounds (from the
# locale's training sources) sit a little below what the models reach
# today: a change that makes them worse fails here.
#
#   model_quality.sh TRAIN EVALUATE WORK_DIR LOCALE LOCALE_FILE KEPT_ASIDE_CORPUS DICTATION
#                    MIN_INTENT_ACCURACY MIN_SLOT_F1 MAX_FALSE_COMMANDS TRAINING_ARGS...
#                    [-- ENCODER_ARGS...]
#
# With ENCODER_ARGS (the sentence encoder fine-tuned beside the classifier)
# the second run leaves the encoder out: the files it writes are the same
# whatever the encoder, and the encoder's own fine-tuning is checked for
# the same bytes twice on a small set (test-nlu-agent's
# IntentEncoderTraining), which spares this test minutes of a second one.
set -euo pipefail

train=$1 evaluate=$2 work=$3 locale=$4 locale_file=$5 corpus=$6 dictation=$7
min_accuracy=$8 min_f1=$9 max_false=${10}
shift 10
training=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do training+=("$1"); shift; done
[ $# -gt 0 ] && shift
encoder=("$@")

rm -rf "$work"
mkdir -p "$work/a" "$work/b"
cp "$locale_file" "$work/a/$locale.json"
"$train" --locale "$locale" --out-dir "$work/a" --keep-aside "${training[@]}" "${encoder[@]}"
"$train" --locale "$locale" --out-dir "$work/b" --keep-aside "${training[@]}"
compared=0
for path in "$work/b/$locale".*; do
  f=$(basename "$path")
  cmp "$work/a/$f" "$work/b/$f" || { echo "FAIL: two trainings gave different $f"; exit 1; }
  compared=$((compared + 1))
done
[ "$compared" -ge 3 ] || { echo "FAIL: the second training wrote $compared model files"; exit 1; }
"$evaluate" --data-dir "$work/a" --locale "$locale" --corpus "$corpus" --kept-aside --dictation "$dictation" \
  --min-intent-accuracy "$min_accuracy" --min-slot-f1 "$min_f1" --max-false-commands "$max_false"
rm -rf "$work"
