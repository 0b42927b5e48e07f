#!/usr/bin/env bash
# Judges a change before it lands: builds two commits (Release, each in a
# git worktree under build/compare/), runs their round-trip, event and audio
# benchmarks in alternating rounds (BASE then HEAD, then HEAD then BASE, ...)
# and prints, for each benchmark, the ratio HEAD/BASE of its time per
# iteration: the median over the rounds, the 95% confidence interval of that
# median and the smallest and largest round. Below 1 HEAD is faster.
#
# Usage: bench/compare.sh BASE [HEAD] [ROUNDS]   (HEAD defaults to HEAD,
#        ROUNDS to 10; extra Google Benchmark flags in COMPARE_FLAGS)
# Needs what bench/run.sh needs. The worktrees and their builds stay for the
# next comparison; `git worktree prune` after deleting build/compare drops
# them.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

if [[ $# -lt 1 || $# -gt 3 ]]; then
  echo "usage: bench/compare.sh BASE [HEAD] [ROUNDS]" >&2
  exit 2
fi
base_rev=$1
head_rev=${2:-HEAD}
rounds=${3:-10}

. "$top/scripts/ensure-packages.sh"
ensure_packages build bench

# build REV: prints the path of its bench-rpc.
build() {
  local sha dir
  sha=$(git rev-parse --verify "$1^{commit}")
  dir="$top/build/compare/$sha"
  if [[ ! -d "$dir/src" ]]; then
    rm -rf "$dir/src"
    mkdir -p "$dir"
    git worktree add --detach --force "$dir/src" "$sha" >/dev/null 2>&1
  fi
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$dir/build" -j4 --target bench-rpc >/dev/null
  echo "$dir/build/bench/bench-rpc"
}

echo "=== building $base_rev and $head_rev (Release) ===" >&2
base_bin=$(build "$base_rev")
head_bin=$(build "$head_rev")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ECORE_NO_SYSTEM_MODULES=1
filter='BM_(RoundTrip_Velmora|Events_Velmora|Audio_Velmora)/'
run() {
  "$1" --benchmark_filter="$filter" --benchmark_repetitions=1 --benchmark_min_time=0.2 \
    --benchmark_format=json ${COMPARE_FLAGS:-} >"$2" 2>/dev/null
}

echo "=== $rounds rounds ===" >&2
for ((i = 0; i < rounds; i++)); do
  if ((i % 2 == 0)); then
    run "$base_bin" "$work/base.$i.json"
    run "$head_bin" "$work/head.$i.json"
  else
    run "$head_bin" "$work/head.$i.json"
    run "$base_bin" "$work/base.$i.json"
  fi
  echo "round $((i + 1)) of $rounds" >&2
done

python3 - "$work" "$rounds" "$base_rev" "$head_rev" <<'EOF'
import json, math, statistics, sys

work, rounds, base_rev, head_rev = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def times(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "iteration" and not b.get("error_occurred"):
            out[b["run_name"]] = b["real_time"]
    return out

def median_ci(v, level=0.95):
    v = sorted(v)
    n = len(v)
    k, cum = 0, 0.0
    while k < n:
        p = math.comb(n, k) / 2 ** n
        if cum + p > (1 - level) / 2:
            break
        cum += p
        k += 1
    return statistics.median(v), v[max(0, k - 1)], v[min(n - 1, n - k)]

ratios = {}
for i in range(rounds):
    base, head = times(f"{work}/base.{i}.json"), times(f"{work}/head.{i}.json")
    for name in base.keys() & head.keys():
        ratios.setdefault(name, []).append(head[name] / base[name])

print(f"HEAD ({head_rev}) / BASE ({base_rev}), time per iteration, {rounds} alternating rounds")
print(f"{'benchmark':<52} {'median':>8} {'95% CI':>15} {'min-max':>15}")
for name in sorted(ratios):
    med, lo, hi = median_ci(ratios[name])
    r = ratios[name]
    print(f"{name:<52} {med:>7.3f}x {lo:>7.3f}-{hi:<7.3f} {min(r):>7.3f}-{max(r):<7.3f}")
EOF
