#!/usr/bin/env bash
# The NLU agent built without the sentence encoder must not carry the neural
# runtime: libtorch and OpenBLAS cost it most of its start-up time and memory.
#   no_neural_runtime.sh AGENT
set -euo pipefail
libs=$(ldd "$1")
if found=$(grep -E 'libtorch|libc10|openblas' <<<"$libs"); then
  echo "$1 links the neural runtime:" >&2
  echo "$found" >&2
  exit 1
fi
echo "$1 links no neural runtime ($(wc -l <<<"$libs") libraries)"
