#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, then runs every target for the
# given number of seconds (default 60), all at once, each on its committed
# corpus (tests/fuzz/corpus/<target>, only read).
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# New inputs go to build/fuzz/corpus/<target>/, libFuzzer's artifacts to
# build/fuzz/findings/<target>/, each run's output to build/fuzz/logs/.
# Findings are the crash-, leak-, timeout- and oom- artifacts (any other
# artifact but a slow unit counts too); slow-unit- files (an input that took
# longer than -report_slow_units, 10 s, yet finished) are listed apart and
# fail nothing: on a busy machine any input may be slow once. To
# keep a finding, minimise it (build/fuzz/tests/fuzz/fuzz-<target>
# -minimize_crash=1 <file>), fix the fault and add the input to the
# committed corpus, where the normal test suite replays it.
# FUZZ_FORK=N runs N worker processes per target instead of one.
set -euo pipefail

seconds=${1:-60}
shift || true
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$top/build/fuzz"
all_targets=(bundle parcel proxy-callback proxy-reply agent-port nlu-service asr-agent client-events stub-limits)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
# -shared-libsan: the host platform and the client library are shared
# objects linked with --no-undefined, so they take the sanitizer runtimes
# as shared libraries too.
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -shared-libsan"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$san -O1 -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="$san -O1 -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-shared-libsan" -DCMAKE_SHARED_LINKER_FLAGS="-shared-libsan" \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_BENCH=OFF >/dev/null
# The shared sanitizer runtime has to be the first library loaded; the
# build needs it too, for the NLU trainer it runs.
asan_runtime=$("$cc" -print-file-name=libclang_rt.asan-x86_64.so)
export LD_LIBRARY_PATH="$(dirname "$asan_runtime")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/#/fuzz-}"
export ECORE_NO_SYSTEM_MODULES=1
export VELMORA_LOG_LEVEL="${VELMORA_LOG_LEVEL:-S}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

mkdir -p "$dir/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  extra=()
  [ -n "${FUZZ_FORK:-}" ] && extra+=("-fork=$FUZZ_FORK" "-ignore_crashes=1")
  LD_PRELOAD="$asan_runtime" "$dir/tests/fuzz/fuzz-$t" "$dir/corpus/$t" "$top/tests/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=64 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$t/" "${extra[@]}" \
    >"$dir/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

printf '%-16s %14s %10s %9s %11s\n' target executions corpus findings slow-units
slow_total=0
for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{s+=$2} END {print s+0}')
  units=$(find "$dir/corpus/$t" "$top/tests/fuzz/corpus/$t" -type f | wc -l)
  found=$(find "$dir/findings/$t" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$dir/findings/$t" -type f -name 'slow-unit-*' | wc -l)
  printf '%-16s %14s %10s %9s %11s\n' "$t" "$runs" "$units" "$found" "$slow"
  [ "$found" -eq 0 ] || status=1
  slow_total=$((slow_total + slow))
done
[ $status -eq 0 ] && echo "no findings" || echo "findings: see $dir/findings and $dir/logs"
[ $slow_total -eq 0 ] || echo "slow units (not findings): $dir/findings/*/slow-unit-*"
exit $status
