#!/usr/bin/env bash
# kvr at many small files: a tree of COUNT files of 1 to 200 bytes in 200
# folders, for each COUNT given (default 100000 and 20000). Times
# `kvr create -m store` of the tree against `tar cf`, and `kvr extract` of
# that archive against `bsdtar xf` of the tar, each extraction into an empty
# folder, and checks that both extractions give the tree back. The pairs run
# in turn, ROUNDS rounds of one run each (the machine may be shared), and the
# script prints each run's wall-clock and CPU time (user + system) and peak
# RSS (/usr/bin/time), then per COUNT the median of the per-round ratios
# kvr/tar and kvr/bsdtar.
#
# Usage: bench/many_files.sh [KVR [WORK-DIR]] [-- COUNT...]
#   KVR       default build/native/tools/kvr/kvr
#   WORK-DIR  default build/bench-many (the trees are kept there between runs)
# Environment: ROUNDS (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
while [[ $# -gt 0 && $1 != -- ]]; do args+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(100000 20000)
kvr=$(realpath "${args[0]:-$root/build/native/tools/kvr/kvr}")
work=${args[1]:-$root/build/bench-many}
rounds=${ROUNDS:-3}

for tool in tar bsdtar python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "many_files.sh: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
mkdir -p "$work"

# make_tree DIR COUNT: COUNT files in 200 folders, the same bytes every time.
make_tree() {
  [[ -f $1.done ]] && return
  rm -rf "$1"
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
words = [b"setup", b"engine", b"readme", b"data", b"kavra", b"install", b"\n", b"0123", b" "]
for folder in range(200):
    os.makedirs(os.path.join(root, "folder%03d" % folder))
for i in range(count):
    size = rng.randint(1, 200)
    data = b"".join(rng.choice(words) for _ in range(size // 4 + 1))[:size]
    with open(os.path.join(root, "folder%03d" % (i % 200), "file%06d.txt" % i), "wb") as f:
        f.write(data)
PY
  touch "$1.done"
}

# timed LOG COMMAND...: runs COMMAND, appends "wall cpu rss_kib" to LOG.
timed() {
  local log=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$log.one" "$@" >/dev/null
  awk '{ printf "%.2f %.2f %d\n", $1, $2 + $3, $4 }' "$log.one" >>"$log"
}

median_ratio() {  # median over rounds of column COLUMN of A divided by B
  paste "$1" "$2" | awk -v c="$3" '{ print $c / $(c + 3) }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

for count in "${counts[@]}"; do
  tree="$work/tree$count"
  make_tree "$tree" "$count"
  bytes=$(find "$tree" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s }")
  logs="$work/log$count"
  rm -rf "$logs" && mkdir -p "$logs"
  for ((round = 1; round <= rounds; ++round)); do
    rm -f "$work/t.spis" "$work/t.tar"
    timed "$logs/create" "$kvr" create -m store "$work/t.spis" "$tree"
    timed "$logs/tar" tar cf "$work/t.tar" -C "$tree" .
    for tool in extract bsdtar; do
      rm -rf "$work/out" && mkdir "$work/out"
      sync
      if [[ $tool == extract ]]; then
        timed "$logs/$tool" "$kvr" extract "$work/t.spis" -C "$work/out"
      else
        timed "$logs/$tool" bsdtar xf "$work/t.tar" -C "$work/out"
      fi
      diff -r "$tree" "$work/out" >/dev/null || { echo "many_files.sh: $tool did not give the tree back" >&2; exit 1; }
    done
  done
  echo "== $count files in 200 folders, $bytes bytes; $rounds rounds (wall s, CPU s, peak RSS KiB per run)"
  for tool in create tar extract bsdtar; do
    printf "%-8s %s\n" "$tool" "$(tr '\n' ';' <"$logs/$tool" | sed 's/;$//; s/;/ | /g')"
  done
  printf "median ratio kvr create / tar cf:     wall %s, CPU %s\n" \
    "$(median_ratio "$logs/create" "$logs/tar" 1)" "$(median_ratio "$logs/create" "$logs/tar" 2)"
  printf "median ratio kvr extract / bsdtar xf: wall %s, CPU %s\n" \
    "$(median_ratio "$logs/extract" "$logs/bsdtar" 1)" "$(median_ratio "$logs/extract" "$logs/bsdtar" 2)"
done
