#!/usr/bin/env bash
# Boots COUNT new win32 prefixes in a row under qemu-i386 (tests/wine32.sh,
# as the wine32 test fixture does), one at a time, and prints each boot's
# wall time, the load average before it and whether it hung. A boot that
# hangs waits out wine's five-minute boot wait and fails, or runs into the
# LIMIT given here; either counts as a hang. Exit status 1 if any boot hung.
# Usage: bench/wine32_boots.sh [COUNT] [DIR] [LIMIT-SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-20}
dir=${2:-$root/build/wine32-boots}
limit=${3:-400}
wine32=$root/tests/wine32.sh

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
times=()
hangs=0
for ((i = 1; i <= count; ++i)); do
  prefix=$dir/prefix$i
  rm -rf "$prefix" "$prefix.log"
  load=$(cut -d' ' -f1 /proc/loadavg)
  start=$(date +%s%N)
  status=0
  WINEDEBUG=-all timeout "$limit" "$wine32" start "$prefix" >/dev/null 2>&1 || status=$?
  end=$(date +%s%N)
  "$wine32" stop "$prefix" >/dev/null 2>&1
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  verdict=ok
  if ((status != 0)) || grep -q 'boot event wait timed out' "$prefix.log"; then
    verdict="HUNG (status $status)"
    hangs=$((hangs + 1))
  fi
  times+=("$seconds")
  printf 'boot %2d: %6.1f s  load %5s  %s\n' "$i" "$seconds" "$load" "$verdict"
  rm -rf "$prefix"
done
printf '%s\n' "${times[@]}" | sort -n | awk -v hangs="$hangs" '
  { t[NR] = $1; sum += $1 }
  END { printf "%d boots, %d hung; wall min %.1f s, median %.1f s, max %.1f s, total %.0f s\n",
               NR, hangs, t[1], (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[NR], sum }'
((hangs == 0))
