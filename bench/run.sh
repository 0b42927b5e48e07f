#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs the round-trip comparison; prints
# each figure's median and its ratio to the raw baselines of the same run and
# placement. Usage: bench/run.sh [extra benchmark flags]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$top/build/bench"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target bench-rpc >/dev/null
out=$(mktemp)
"$dir/bench/bench-rpc" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
med = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name, arg = b["run_name"].split("/pinned:")
        med[(name, arg.split("/")[0])] = b["real_time"] * {"ns": 1e-3, "us": 1, "ms": 1e3}[b["time_unit"]]
print()
print("| placement | velmora invoke_send | raw, Ecore-answered | raw, blocking | ratio to Ecore-answered | ratio to blocking |")
print("|---|---|---|---|---|---|")
for arg, label in (("1", "pinned to one CPU"), ("0", "unpinned")):
    v = med.get(("BM_VelmoraInvokeSend", arg)); e = med.get(("BM_RawEcoreAnswered", arg)); r = med.get(("BM_RawBlocking", arg))
    if v and e and r:
        print(f"| {label} | {v:.1f} µs | {e:.1f} µs | {r:.1f} µs | {v/e:.2f}× | {v/r:.2f}× |")
PY
rm -f "$out"
