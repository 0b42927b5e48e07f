#!/usr/bin/env bash
# The cache of trained NLU models (cmake/CachedNluTraining.cmake) with a
# stand-in trainer: a set is trained once and copied after, the sets beyond
# the most recently used few are removed, and nothing the cache did not make
# is touched, through a link least of all.
#
#   nlu_model_cache_test.sh CMAKE SOURCE_DIR WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 work=$3
rm -rf "$work"
mkdir -p "$work/cache" "$work/outside"
cache=$work/cache
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The stand-in writes the corpus it is given into every model file and
# counts its runs.
trainer=$work/trainer.sh
cat >"$trainer" <<'TRAINER'
#!/usr/bin/env bash
set -eu
while [ $# -gt 0 ]; do
  case $1 in
    --locale) locale=$2; shift ;;
    --out-dir) out=$2; shift ;;
    --corpus) corpus=$2; shift ;;
  esac
  shift
done
for f in intents slots; do cat "$corpus" >"$out/$locale.$f"; done
echo run >>"$(dirname "$0")/runs"
TRAINER
chmod +x "$trainer"
: >"$work/runs"
runs() { wc -l <"$work/runs"; }

# train VERSION [KEEP]: the models of a corpus that says VERSION.
train() {
  echo "$1" >"$work/corpus.tsv"
  rm -rf "$work/out"
  "$cmake" -DTRAINER="$trainer" -DLOCALE=xx-XX -DOUT_DIR="$work/out" -DCACHE_DIR="$cache" \
    -DSOURCE_DIR="$work" -DNAMES="xx-XX.intents|xx-XX.slots" -DARGS="--corpus|$work/corpus.tsv" \
    -DINPUTS="$work/corpus.tsv" -DTRAINER_SOURCES="$trainer" -DKEEP="${2:-100}" \
    -P "$source_dir/cmake/CachedNluTraining.cmake" >/dev/null
  [ "$(cat "$work/out/xx-XX.slots")" = "$1" ] || fail "$1: the models written are not those of $1"
}
# The cache's set of VERSION, or nothing.
set_of() { grep -lx "$1" "$cache"/*/xx-XX.intents 2>/dev/null | xargs -r -n1 dirname; }
used_at() { touch -d "@$(($(date +%s) - $2))" "$(set_of "$1")"; }

train v1
train v1
[ "$(runs)" -eq 1 ] || fail "the same inputs were trained $(runs) times, not once"
train v2
train v3
[ "$(runs)" -eq 3 ] || fail "three inputs were trained $(runs) times"

# A set whose file cannot be copied (here a folder in its place) is trained
# again, not taken half.
bad=$(set_of v3)
rm "$bad/xx-XX.slots" && mkdir "$bad/xx-XX.slots"
train v3
[ "$(runs)" -eq 4 ] || fail "a set that could not be copied was not trained again"
rm -rf "$bad"
train v3

# Beside the sets: what the cache did not make, or a crashed run left.
key_a=$(printf 'a%.0s' $(seq 64)) key_b=$(printf 'b%.0s' $(seq 64)) key_c=$(printf 'c%.0s' $(seq 64))
echo precious >"$work/outside/model"
ln -s "$work/outside" "$cache/$key_a"                      # a link, named as a set
mkdir -p "$cache/$key_b/sub" && touch -d '@1000' "$cache/$key_b"   # a set with a folder in it
mkdir "$cache/notes" && touch -d '@1000' "$cache/notes"     # not a key
mkdir "$cache/$key_c.partial-old000000000" "$cache/$key_c.partial-new000000000"
touch -d '@1000' "$cache/$key_c.partial-old000000000"

# Used last: v2 (now, copied), v1 (100 s ago), v3 (200 s ago).
used_at v1 100
used_at v3 200
used_at v2 300
train v2
[ "$(runs)" -eq 5 ] || fail "a kept set was trained again"
train v4 2
[ -n "$(set_of v4)" ] || fail "the new set was not kept"
[ -n "$(set_of v2)" ] || fail "the set used last was removed"
[ -z "$(set_of v1)" ] || fail "v1 is kept beyond the two most recently used"
[ -z "$(set_of v3)" ] || fail "v3 is kept beyond the two most recently used"
[ "$(cat "$work/outside/model" 2>/dev/null)" = precious ] || fail "a file behind a link was removed"
[ -L "$cache/$key_a" ] || fail "a link named as a set was removed"
[ -d "$cache/$key_b/sub" ] || fail "a folder the cache did not make was removed"
[ -d "$cache/notes" ] || fail "a folder not named by a key was removed"
[ ! -e "$cache/$key_c.partial-old000000000" ] || fail "a day-old half-made set was left"
[ -d "$cache/$key_c.partial-new000000000" ] || fail "a half-made set of a running build was removed"
ls -d "$cache"/*.removing-* >/dev/null 2>&1 && fail "a removed set left its renamed folder"

[ $failed -eq 0 ] && rm -rf "$work"
exit $failed
