#!/usr/bin/env bash
# Compares the decoder benchmarks of two build trees (built with
# -DKVR_BUILD_BENCH=ON), A then B, in turn: ROUNDS rounds, each running every
# benchmark program of A and then of B once. Prints, per benchmark, the median
# CPU time of each and the median of the per-round ratios A/B (above 1: B is
# faster), with the quartiles of that ratio. Alternating keeps a change of the
# machine's pace from landing on one side only.
#
# Usage: bench/ab.sh BUILD-A BUILD-B [BENCHMARK-ARGS...]
# Environment: ROUNDS (default 7), KVR_BENCH_DATA (passed on to lzhuf_bench).
set -euo pipefail
a=${1:?usage: bench/ab.sh BUILD-A BUILD-B [BENCHMARK-ARGS...]}
b=${2:?usage: bench/ab.sh BUILD-A BUILD-B [BENCHMARK-ARGS...]}
shift 2
rounds=${ROUNDS:-7}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for ((r = 0; r < rounds; ++r)); do
  for prog in lh5_bench lzhuf_bench; do
    for side in a b; do
      dir=$a
      [[ $side == b ]] && dir=$b
      "$dir/bench/$prog" --benchmark_format=json "$@" >"$out/$prog.$side.$r.json" 2>/dev/null
    done
  done
done

python3 - "$out" "$rounds" "$a" "$b" <<'PY'
import glob, json, os, statistics, sys
out, rounds, a, b = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def times(path):
    try:
        return {x["name"]: x["cpu_time"] for x in json.load(open(path))["benchmarks"]}
    except (ValueError, KeyError):  # a filter that leaves the program nothing to run
        return {}

print(f"A = {a}\nB = {b}\n{rounds} rounds in turn, CPU time per run")
print(f"  {'benchmark':28} {'A ms':>8} {'B ms':>8} {'A/B':>6} {'quartiles':>13}")
for prog in ("lh5_bench", "lzhuf_bench"):
    runs = [(times(f"{out}/{prog}.a.{r}.json"), times(f"{out}/{prog}.b.{r}.json")) for r in range(rounds)]
    for name in runs[0][0]:
        ta = [x[name] for x, _ in runs]
        tb = [y[name] for _, y in runs]
        ratios = sorted(x / y for x, y in zip(ta, tb))
        low, mid, high = statistics.quantiles(ratios, n=4) if rounds > 1 else ratios * 3
        print(f"  {name:28} {statistics.median(ta):8.2f} {statistics.median(tb):8.2f} {mid:6.3f} "
              f"{low:6.3f}-{high:.3f}")
PY
