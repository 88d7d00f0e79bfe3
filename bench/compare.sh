#!/usr/bin/env bash
# Compares `kvr extract` of an -lh5- entry with the LHA tools (bsdtar of
# libarchive, lhasa, 7z) on the same -lh5- streams: 64 MiB of text and 64 MiB
# of executables, made by jlha (bench/make_inputs.py). Then the same for LZH
# entries (method 2) against lhasa, the one of those tools that reads -lh1-,
# on -lh1- streams of the same data made by jlha's Java library
# (bench/make_lzh_inputs.sh, which needs java). Each output is first
# checked against the input, then timed with hyperfine (output discarded).
# Prints, per input and tool, the throughput of output bytes by wall-clock
# time and by CPU time (user + system), and the ratio to the fastest, and the
# peak RSS of `kvr extract` for 1 MiB and 64 MiB entries of either method.
#
# The machine may be shared: the CPU-time figures are the steadier ones.
# hyperfine runs each tool's runs in a block, so a change of the machine's
# pace between blocks moves the ratio; the script therefore also runs kvr
# and the fastest peer (bsdtar for -lh5-, lhasa for -lh1-) in turn, PAIRS
# rounds of one run each, and prints the median and quartiles of the
# per-round ratio of their CPU times. With KVR_BEFORE set to another kvr (an
# earlier build), that one runs in the same rounds too, so that a change is
# measured before and after in one run.
#
# Usage: bench/compare.sh [KVR [CACHE-DIR]]
#   KVR        default build/native/tools/kvr/kvr
#   CACHE-DIR  default build/bench-cache
# Environment: RUNS (default 10), PAIRS (default 10), MIB (default 64),
#   KVR_BEFORE (none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kvr=$(realpath "${1:-$root/build/native/tools/kvr/kvr}")
cache=${2:-$root/build/bench-cache}
runs=${RUNS:-10}
pairs=${PAIRS:-10}
mib=${MIB:-64}

for tool in hyperfine bsdtar lhasa 7z jlha java python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
python3 "$root/bench/make_inputs.py" "$cache" "text=$mib" "exe=$mib"
python3 "$root/bench/make_inputs.py" "$cache/small" text=1

# print_rates HYPERFINE-JSON OUTPUT-BYTES TITLE: throughput by wall-clock
# and CPU time per command, and each as a ratio to the fastest.
print_rates() {
  python3 - "$@" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2]) / 1e6
rows = [(r["command"], size / r["mean"], size / (r["user"] + r["system"])) for r in results]
best_wall = max(w for _, w, _ in rows)
best_cpu = max(c for _, _, c in rows)
print(f"{sys.argv[3]} ({size:.1f} MB of output)")
print(f"  {'tool':8} {'wall MB/s':>10} {'x fastest':>9} {'CPU MB/s':>10} {'x fastest':>9}")
for name, wall, cpu in rows:
    print(f"  {name:8} {wall:10.0f} {wall / best_wall:9.2f} {cpu:10.0f} {cpu / best_cpu:9.2f}")
PY
}

for kind in text exe; do
  bin=$cache/$kind.bin lzh=$cache/$kind.lzh spis=$cache/$kind.spis
  declare -A cmds=(
    [kvr]="$kvr extract $spis $kind.bin -o -"
    [bsdtar]="bsdtar -xOf $lzh"
    [lhasa]="lhasa pq $lzh"
    [7z]="7z e -so $lzh"
  )
  for name in kvr bsdtar lhasa 7z; do
    if ! bash -c "${cmds[$name]}" 2>/dev/null | cmp -s - "$bin"; then
      echo "compare.sh: $name does not reproduce $bin" >&2
      exit 1
    fi
  done
  json=$cache/$kind.hyperfine.json
  hyperfine -N --warmup 1 --runs "$runs" --output null --export-json "$json" \
    -n kvr "${cmds[kvr]}" -n bsdtar "${cmds[bsdtar]}" -n lhasa "${cmds[lhasa]}" -n 7z "${cmds[7z]}" >/dev/null
  print_rates "$json" "$(stat -c %s "$bin")" "$kind"
done

# print_rss TITLE ENTRY...: peak RSS of `kvr extract` for each entry, whose
# output file is the entry's name with .bin for its extension.
print_rss() {
  echo "peak RSS of kvr extract, $1"
  shift
  for entry in "$@"; do
    local out=${entry##*/} rss
    out=${out%%.*}.bin
    rss=$( { /usr/bin/time -v "$kvr" extract "$entry" "$out" -o - >/dev/null; } 2>&1 | sed -n 's/.*Maximum resident set size (kbytes): //p')
    echo "  $(stat -c %s "$(dirname "$entry")/$out") bytes: $rss KiB"
  done
}

# print_pairs TITLE KVR-COMMAND NAME=COMMAND...: PAIRS rounds of one run of
# kvr and of each other command in turn (the order reversed every other
# round); per command, the median and quartiles of its CPU time over kvr's
# in the same round.
print_pairs() {
  python3 - "$pairs" "$@" <<'PY'
import os, shlex, statistics, subprocess, sys
rounds, title, kvr_cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3]
commands = [("kvr", kvr_cmd)] + [tuple(arg.split("=", 1)) for arg in sys.argv[4:]]

def cpu_seconds(cmd):
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(shlex.split(cmd), stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"compare.sh: '{cmd}' failed")
    return usage.ru_utime + usage.ru_stime

times = {name: [] for name, _ in commands}
for r in range(rounds):
    for name, cmd in commands if r % 2 == 0 else commands[::-1]:
        times[name].append(cpu_seconds(cmd))
print(f"{title}: {rounds} rounds in turn, CPU time over kvr's (kvr: median {statistics.median(times['kvr']):.3f} s)")
for name, _ in commands[1:]:
    ratios = sorted(t / k for t, k in zip(times[name], times["kvr"]))
    low, median, high = statistics.quantiles(ratios, n=4) if rounds > 1 else ratios * 3
    print(f"  {name:12} median {median:.2f}, quartiles {low:.2f} to {high:.2f}")
PY
}

for kind in text exe; do
  before=()
  [[ -n ${KVR_BEFORE:-} ]] && before=("kvr-before=$(realpath "$KVR_BEFORE") extract $cache/$kind.spis $kind.bin -o -")
  print_pairs "$kind, -lh5-" "$kvr extract $cache/$kind.spis $kind.bin -o -" "bsdtar=bsdtar -xOf $cache/$kind.lzh" \
    "${before[@]}"
done
print_rss "-lh5-" "$cache/small/text.spis" "$cache/text.spis"

# LZH entries: the same data coded -lh1- by jlha's Java library.
"$root/bench/make_lzh_inputs.sh" "$cache" "$mib"
for kind in text exe; do
  bin=$cache/$kind.bin lzh=$cache/$kind.lh1.lzh spis=$cache/$kind.lh1.spis
  kvr_cmd="$kvr extract $spis $kind.bin -o -"
  lhasa_cmd="lhasa pq $lzh"
  for cmd in "$kvr_cmd" "$lhasa_cmd"; do
    if ! $cmd 2>/dev/null | cmp -s - "$bin"; then
      echo "compare.sh: '$cmd' does not reproduce $bin" >&2
      exit 1
    fi
  done
  json=$cache/$kind.lh1.hyperfine.json
  hyperfine -N --warmup 1 --runs "$runs" --output null --export-json "$json" \
    -n kvr "$kvr_cmd" -n lhasa "$lhasa_cmd" >/dev/null
  print_rates "$json" "$(stat -c %s "$bin")" "$kind, -lh1-"
  print_pairs "$kind, -lh1-" "$kvr_cmd" "lhasa=$lhasa_cmd"
done
"$root/bench/make_lzh_inputs.sh" "$cache/small" 1
print_rss "-lh1-" "$cache/small/text.lh1.spis" "$cache/text.lh1.spis" "$cache/exe.lh1.spis"
