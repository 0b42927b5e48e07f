#!/usr/bin/env bash
# Trains the en-US models without the kept-aside part of the further corpus,
# twice, checks that both runs gave the same files (training is
# deterministic), and measures them on that kept-aside part and on dictated
# sentences that were never trained on. The bounds sit a little below what
# the models reach today: a change that makes them worse fails here.
#
#   model_quality.sh TRAIN EVALUATE WORK_DIR LOCALE_FILE KEPT_ASIDE_CORPUS DICTATION TRAINING_ARGS...
set -euo pipefail

train=$1 evaluate=$2 work=$3 locale_file=$4 corpus=$5 dictation=$6
shift 6

rm -rf "$work"
mkdir -p "$work/a" "$work/b"
for run in a b; do
  cp "$locale_file" "$work/$run/en-US.json"
  "$train" --out-dir "$work/$run" --keep-aside "$@"
done
for f in en-US.intents en-US.slots en-US.dictation.bin; do
  cmp "$work/a/$f" "$work/b/$f" || { echo "FAIL: two trainings gave different $f"; exit 1; }
done
"$evaluate" --data-dir "$work/a" --corpus "$corpus" --kept-aside --dictation "$dictation" \
  --min-intent-accuracy 0.84 --min-slot-f1 0.80 --max-false-commands 0.07
rm -rf "$work"
