#!/usr/bin/env bash
# Makes the -lh1- fixtures of the LZHUF tests with jlha's Java library
# (Debian jlha-utils) and checks each through lhasa (Debian lhasa):
#
#   periods.spis  runs with periods 1 to 19 and lengths 3 to 300 between
#                 pseudo-random bytes: matches whose source overlaps the bytes
#                 they write, at every short distance
#   binary.spis   pseudo-random records with repeated fields over 256 KiB:
#                 all byte values, far matches across many ring wraps
#
# Each is one LZH entry (method 2) named "corpus\NAME.bin"; the script prints
# the SHA-256 and size of each input for the test's table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import random, sys
out = sys.argv[1]
rng = random.Random(1988)
periods = bytearray()
for _ in range(1500):
    periods += bytes(rng.randrange(256) for _ in range(rng.randrange(0, 6)))
    p = rng.randrange(1, 20)
    unit = bytes(rng.randrange(256) for _ in range(p))
    n = rng.randrange(3, 301)
    periods += (unit * (n // p + 1))[:n]
open(f"{out}/periods.bin", "wb").write(periods)
fields = [bytes(rng.randrange(256) for _ in range(rng.randrange(2, 40))) for _ in range(64)]
binary = bytearray()
while len(binary) < 256 * 1024:
    binary += rng.choice(fields) if rng.random() < 0.7 else bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
open(f"{out}/binary.bin", "wb").write(binary[:256 * 1024])
PY

for name in periods binary; do
  java -cp /usr/share/java/jlha.jar "$here/MakeLh1.java" "$work/$name.bin" "$work/$name.lzh" "$here/$name.spis" \
    "corpus\\$name.bin"
  (cd "$work" && lhasa -pq "$name.lzh" | cmp - "$name.bin")
  echo "$name.spis $(stat -c %s "$work/$name.bin") $(sha256sum "$work/$name.bin" | cut -d' ' -f1)"
done
