#!/usr/bin/env bash
# Brings the project's pretrained models into the standard model hub cache
# (HF_HUB_CACHE, else $HF_HOME/hub, else ${XDG_CACHE_HOME:-~/.cache}/huggingface/hub), with the
# hub's own client, as any user of the hub would. The agents only read that
# cache; they never download.
#
#   scripts/fetch-models.sh [--quiet] [REPO...]   fetch REPO... (default: the
#                                                 project's models, VELMORA_MODELS)
#   scripts/fetch-models.sh --include GLOB REPO   fetch only the files of REPO that
#                                                 match GLOB (repeatable), e.g. one
#                                                 voice of rhasspy/piper-voices
#   scripts/fetch-models.sh --print-path REPO     print the snapshot folder of
#                                                 a fetched REPO (no network)
#
# The client lives in a venv of its own under
# ${XDG_CACHE_HOME:-$HOME/.cache}/velmora/hub-client, made on first use.
# The environment is passed through unchanged (HF_ENDPOINT, HF_HUB_*, proxies).
# A second run downloads nothing that is already in the cache.
set -euo pipefail

# The models the project uses, fetched when no REPO is named: the ASR agent's
# default Whisper models and the small ones of their partial results (the
# English-only pair for en-US, the multilingual pair for the other
# languages), and the NLU agent's sentence encoder (the build fine-tunes it
# when it is in the cache at configure time).
VELMORA_MODELS=(openai/whisper-base.en openai/whisper-tiny.en openai/whisper-base openai/whisper-tiny
  sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2)

# Only what the C++ runtime reads: configuration, safetensors weights and
# tokenizer files; never the other frameworks' weights.
VELMORA_MODEL_FILES=(config.json generation_config.json model.safetensors
  vocab.json merges.txt added_tokens.json special_tokens_map.json tokenizer.json
  tokenizer_config.json preprocessor_config.json normalizer.json vocab.txt
  1_Pooling/config.json)

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
client_dir="${XDG_CACHE_HOME:-$HOME/.cache}/velmora/hub-client"

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
}

die() { echo "fetch-models: $*" >&2; exit 1; }

# A repository id is OWNER/NAME of letters, digits, '.', '_' and '-': never a
# path of its own.
check_repo() {
  [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$ && "$1" != *..* ]] ||
    die "not a model repository id (OWNER/NAME): '$1'"
}

hub_cache() {
  if [ -n "${HF_HUB_CACHE:-}" ]; then echo "$HF_HUB_CACHE"
  elif [ -n "${HF_HOME:-}" ]; then echo "$HF_HOME/hub"
  else echo "${XDG_CACHE_HOME:-$HOME/.cache}/huggingface/hub"
  fi
}

print_path() {
  local repo=$1 folder ref
  check_repo "$repo"
  folder="$(hub_cache)/models--${repo//\//--}"
  [ -f "$folder/refs/main" ] || die "$repo is not in the hub cache ($(hub_cache)): run scripts/fetch-models.sh $repo"
  ref=$(<"$folder/refs/main")
  [[ "$ref" =~ ^[0-9a-f]{40}$ ]] || die "$folder/refs/main does not hold a commit id"
  [ -d "$folder/snapshots/$ref" ] || die "$repo: snapshot $ref is missing from the hub cache"
  echo "$folder/snapshots/$ref"
}

# The hub client's command: 'hf' since huggingface_hub 0.34, 'huggingface-cli'
# in older releases (a venv made by hand).
hub_cli() {
  if [ -x "$client_dir/bin/hf" ]; then echo "$client_dir/bin/hf"
  elif [ -x "$client_dir/bin/huggingface-cli" ]; then echo "$client_dir/bin/huggingface-cli"
  fi
}

ensure_client() {
  [ -n "$(hub_cli)" ] && return 0
  local python=${PYTHON:-python3} pip_quiet=()
  [ "$quiet" = 1 ] && pip_quiet=(-q)
  command -v "$python" >/dev/null || die "$python not found (scripts/ensure-packages.sh: group models)"
  [ "$quiet" = 1 ] || echo "Installing the model hub client into $client_dir"
  rm -rf "$client_dir"
  # Debian's python3 makes venvs only with python3-venv installed.
  if ! "$python" -m venv "$client_dir" >/dev/null 2>&1; then
    rm -rf "$client_dir"
    . "$top/scripts/ensure-packages.sh"
    ensure_packages models
    "$python" -m venv "$client_dir" || { rm -rf "$client_dir"; die "could not make a venv in $client_dir"; }
  fi
  "$client_dir/bin/python" -m pip install "${pip_quiet[@]}" --disable-pip-version-check 'huggingface_hub<3' ||
    { rm -rf "$client_dir"; die "could not install huggingface_hub from PyPI"; }
  [ -n "$(hub_cli)" ] || die "huggingface_hub installed no command-line client in $client_dir/bin"
}

quiet=0
repos=()
globs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quiet|-q) quiet=1 ;;
    --include)
      [ $# -ge 2 ] && [ -n "$2" ] || die "--include takes a GLOB"
      globs+=("$2"); shift ;;
    --print-path)
      [ $# -eq 2 ] || die "--print-path takes exactly one REPO"
      print_path "$2"; exit 0 ;;
    -h|--help) usage; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) check_repo "$1"; repos+=("$1") ;;
  esac
  shift
done
[ ${#repos[@]} -gt 0 ] || repos=("${VELMORA_MODELS[@]}")

ensure_client
cli=$(hub_cli)
includes=()
if [ ${#globs[@]} -gt 0 ]; then
  for f in "${globs[@]}"; do includes+=(--include "$f"); done
else
  for f in "${VELMORA_MODEL_FILES[@]}"; do includes+=(--include "$f"); done
fi

failed=()
for repo in "${repos[@]}"; do
  [ "$quiet" = 1 ] || echo "== $repo"
  # The client prints the snapshot folder on its last line of standard output;
  # progress goes to standard error.
  if [ "$quiet" = 1 ]; then
    out=$("$cli" download "$repo" "${includes[@]}" --quiet 2>&1) || { echo "$out" >&2; failed+=("$repo"); continue; }
  else
    "$cli" download "$repo" "${includes[@]}" || { failed+=("$repo"); continue; }
  fi
  snapshot=$(print_path "$repo") || { failed+=("$repo"); continue; }
  if [ ${#globs[@]} -eq 0 ] && [ ! -f "$snapshot/config.json" ]; then
    echo "fetch-models: $repo has no config.json" >&2; failed+=("$repo"); continue
  fi
  [ "$quiet" = 1 ] || echo "   in $snapshot"
done

if [ ${#failed[@]} -gt 0 ]; then
  die "could not fetch: ${failed[*]} (is the model hub reachable? HF_ENDPOINT=${HF_ENDPOINT:-default})"
fi
