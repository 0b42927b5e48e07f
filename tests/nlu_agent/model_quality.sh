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
set -euo pipefail

train=$1 evaluate=$2 work=$3 locale=$4 locale_file=$5 corpus=$6 dictation=$7
min_accuracy=$8 min_f1=$9 max_false=${10}
shift 10

rm -rf "$work"
mkdir -p "$work/a" "$work/b"
for run in a b; do
  cp "$locale_file" "$work/$run/$locale.json"
  "$train" --locale "$locale" --out-dir "$work/$run" --keep-aside "$@"
done
# Every model file the trainer wrote (with the sentence encoder, its
# fine-tuned layers too).
for path in "$work/a/$locale".*; do
  f=$(basename "$path")
  [ "$f" = "$locale.json" ] && continue
  cmp "$work/a/$f" "$work/b/$f" || { echo "FAIL: two trainings gave different $f"; exit 1; }
done
"$evaluate" --data-dir "$work/a" --locale "$locale" --corpus "$corpus" --kept-aside --dictation "$dictation" \
  --min-intent-accuracy "$min_accuracy" --min-slot-f1 "$min_f1" --max-false-commands "$max_false"
rm -rf "$work"
