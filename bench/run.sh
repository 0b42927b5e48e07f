#!/usr/bin/env bash
# Runs the benchmark suite and writes docs/performance.md (the generated
# tables between its markers) and docs/performance-latency.png.
#
# Installs what is missing first (the build, bench and demo groups of Debian
# packages in scripts/ensure-packages.sh), builds a Release tree in build/bench and runs
# bench-rpc: every benchmark pinned to one CPU and unpinned, repeated with
# random interleaving, medians reported; then the ratios of the targets in
# alternating rounds, with their spread; then bench-agents: the reference
# ASR and NLU agents through velmora-ai.
# Usage: bench/run.sh [extra Google Benchmark flags]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

. "$top/scripts/ensure-packages.sh"
ensure_packages build bench demo

dir="$top/build/bench"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target bench-rpc bench-agents >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ECORE_NO_SYSTEM_MODULES=1

echo "=== benchmarks (a few minutes) ==="
"$dir/bench/bench-rpc" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json "$@"

echo "=== ratios in alternating rounds ==="
"$dir/bench/bench-rpc" --paired_out="$work/paired.json" --paired_rounds=30

echo "=== round-trip latency distribution ==="
"$dir/bench/bench-rpc" --latency_out="$work/latency.dat" --latency_samples=20000

echo "=== reference agents (a few minutes) ==="
"$dir/bench/bench-agents" --out="$work/agents.md" --nlu_calls=300

mkdir -p docs
python3 "$top/bench/report.py" "$work/bench.json" docs/performance.md "$work/agents.md" "$work/paired.json"
gnuplot -e "datafile='$work/latency.dat'; outfile='docs/performance-latency.png'" "$top/bench/latency.gp"
echo "Wrote docs/performance.md and docs/performance-latency.png"
