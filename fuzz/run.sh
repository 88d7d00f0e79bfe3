#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan) and runs each for a time.
#
#   fuzz/run.sh SECONDS [TARGET...]
#
# Targets: archive rle lzhuf lh5 payload_locator component_text (default: all).
# The build goes to build/fuzz (KVR_FUZZ_BUILD overrides). Seeds come from
# tests/data and tests/data/regressions/TARGET; the growing corpus stays in
# BUILD/corpus/TARGET, inputs that fail in BUILD/artifacts/TARGET, the output
# in BUILD/logs/TARGET.log. Exits 1 when any target reports a crash, a leak, a
# sanitizer finding, a broken rule or a timeout.
set -euo pipefail

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
all_targets=(archive rle lzhuf lh5 payload_locator component_text)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVR_FUZZ_BUILD:-$root/build/fuzz}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVR_BUILD_FUZZ=ON -DKVR_SANITIZE=ON -DKVR_BUILD_TESTS=OFF -DKVR_WERROR=OFF >/dev/null
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"

rm -rf "$build/seeds"
python3 "$root/fuzz/make_seeds.py" "$root/tests/data" "$build/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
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
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=20000 \
    -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${inputs[@]}" >"$log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed 's/^/   /' || true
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
