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

run_variant() {
  local name=$1; shift
  local dir="$top/build/$name"
  echo "=== $name build ==="
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
  echo "=== $name tests ==="
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

run_variant normal
echo "=== API reference (doxygen, warnings are errors) ==="
cmake --build "$top/build/normal" --target doc
# The sanitizer build trains the NLU classifier on words alone (the path of
# a machine without the sentence encoder); the encoder's own code still runs
# under the sanitizers in its tests, which load it from the hub cache.
run_variant asan -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF -DVELMORA_NLU_ENCODER=
echo "=== Debian packages: build, lintian, install, run, remove ==="
bash "$top/scripts/check-debian-packages.sh"
echo "=== all tests passed in both builds, and the Debian packages ==="
