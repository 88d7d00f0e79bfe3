#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan) and runs each for a time.
#
#   fuzz/run.sh SECONDS [TARGET...]
#
# Targets: archive rle lzhuf lh5 roundtrip payload_locator component_text (default: all).
# The build goes to build/fuzz (KVR_FUZZ_BUILD overrides). Seeds come from
# tests/data (through fuzz/make_seeds.py) and tests/data/regressions/TARGET;
# the corpus grows in BUILD/corpus/TARGET and is kept, so each run goes on
# from where the last one ended. Inputs that fail go to BUILD/artifacts/TARGET,
# the output to BUILD/logs/TARGET.log. Prints, per target, the inputs run and
# the executions a second. Exits 1 when any target reports a crash, a leak, a
# sanitizer finding, a broken rule or a timeout.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
all_targets=(archive rle lzhuf lh5 roundtrip payload_locator component_text)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVR_FUZZ_BUILD:-$root/build/fuzz}

# The fuzz preset of CMakePresets.json: clang-14, ASan and UBSan, no tests.
(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

rm -rf "$build/seeds"
python3 "$root/fuzz/make_seeds.py" "$root/tests/data" "$build/seeds"

# One input allocates well under a megabyte, so a 16 MB quarantine still holds
# every block it frees for the use-after-free check; ASan's default of 256 MB
# put each allocation on fresh pages, and the page faults cost a third of the
# time of the decoder targets.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$corpus" "$artifacts" "$build/logs" "$build/seeds/$target"
  inputs=("$corpus" "$build/seeds/$target")
  [[ -d $root/tests/data/regressions/$target ]] && inputs+=("$root/tests/data/regressions/$target")
  log=$build/logs/$target.log
  echo "== $target: ${seconds}s"
  status=0
  TIMEFORMAT='%U %S'
  { time "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${inputs[@]}" >"$log" 2>&1 || status=$?; } 2>"$log.cpu"
  grep -E '^stat::peak_rss_mb' "$log" | sed 's/^/   /' || true
  # libFuzzer's final line is "#RUNS DONE cov: .. exec/s: RATE rss: ..". On a
  # busy machine the rate per second of processor time says more.
  runs=$(sed -n 's/^#\([0-9]*\)\tDONE .*/\1/p' "$log")
  rate=$(sed -n 's/^#[0-9]*\tDONE .* exec\/s: \([0-9]*\) .*/\1/p' "$log")
  cpu=$(awk '{ print $1 + $2 }' "$log.cpu")
  if [[ -n $runs ]]; then
    per_cpu=$(awk -v runs="$runs" -v cpu="$cpu" 'BEGIN { printf "%d", (cpu > 0 ? runs / cpu : 0) }')
    echo "   inputs run: $runs; executions a second: $rate; per second of processor time: $per_cpu"
  fi
  echo "   corpus kept in $corpus: $(find "$corpus" -type f | wc -l) inputs"
  if ((status != 0)); then
    echo "   FAILED with exit code $status; the end of $log:"
    tail -n 40 "$log" | sed 's/^/   | /'
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
