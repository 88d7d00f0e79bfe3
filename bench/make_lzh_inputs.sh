#!/usr/bin/env bash
# Makes the -lh1- benchmark inputs in a cache folder, unless they are there:
# for every kind K (text, exe) K.lh1.lzh (an LHA archive for lhasa) and
# K.lh1.spis (our one-entry archive, method 2), both holding the stream that
# jlha's Java library codes from K.bin. K.bin comes from bench/make_inputs.py.
#
# Needs jlha-utils, lhasa and java (scripts/install-deps.sh --bench).
# Usage: bench/make_lzh_inputs.sh CACHE-DIR [MiB]     (default 64)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:?usage: bench/make_lzh_inputs.sh CACHE-DIR [MiB]}
mib=${2:-64}

python3 "$root/bench/make_inputs.py" "$cache" "text=$mib" "exe=$mib"
for kind in text exe; do
  spis=$cache/$kind.lh1.spis
  [[ -s $spis && $spis -nt $cache/$kind.bin ]] && continue
  java -Xmx2g -cp /usr/share/java/jlha.jar "$root/tests/data/MakeLh1.java" \
    "$cache/$kind.bin" "$cache/$kind.lh1.lzh" "$spis" "$kind.bin"
  lhasa -t "$cache/$kind.lh1.lzh" >/dev/null
  echo "$kind: $(stat -c %s "$cache/$kind.bin") bytes -> $(stat -c %s "$spis") (archive)" >&2
done
