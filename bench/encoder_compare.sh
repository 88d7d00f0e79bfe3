#!/usr/bin/env bash
# Compares our -lh5- encoder with `gzip -6` and with jlha's -lh5- on 64 MiB
# of text and 64 MiB of executables (bench/make_inputs.py), side by side in
# one run. For each input it prints:
#   - the encoding speed of gzip -6, jlha and our levels 1, 6 and 9, by
#     wall-clock time and by CPU time (user + system), each against gzip -6;
#   - the size each writes, against jlha's;
#   - for our highest level, that size and its speed in MB of input per
#     second of CPU time on one line, the figures level 9 is held to;
#   - the speed of `kvr extract` on jlha's stream and on ours (levels 6, 9).
# Each of our streams is first decoded by kvr and lhasa and compared with the
# input. Timings are hyperfine's means over RUNS runs (output discarded); our
# encoder codes segments on every processor, gzip and jlha use one.
#
# Usage: bench/encoder_compare.sh [BUILD-DIR [CACHE-DIR]]
#   BUILD-DIR  a build with -DKVR_BUILD_BENCH=ON; without it, the bench preset
#              is configured and built in build/bench
#   CACHE-DIR  default build/bench-cache
# Environment: RUNS (default 3), MIB (default 64), LEVELS (default "1 6 9").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# == 0)); then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench)
fi
build=$(realpath "${1:-$root/build/bench}")
cache=${2:-$root/build/bench-cache}
runs=${RUNS:-3}
mib=${MIB:-64}
levels=${LEVELS:-1 6 9}
kvr=$build/tools/kvr/kvr
encode=$build/bench/lh5_encode

for tool in hyperfine gzip jlha lhasa python3 "$kvr" "$encode"; do
  command -v "$tool" >/dev/null || { echo "encoder_compare.sh: $tool is missing" >&2; exit 1; }
done
python3 "$root/bench/make_inputs.py" "$cache" "text=$mib" "exe=$mib"

# spis STREAM DATA OUT: our one-entry archive (method 4) holding STREAM.
spis() {
  python3 - "$root/tests/data" "$@" <<'PY'
import pathlib, sys
sys.path.insert(0, sys.argv[1])
from make_fixtures import archive, byte_sum, signed32
stream, data = pathlib.Path(sys.argv[2]).read_bytes(), pathlib.Path(sys.argv[3]).read_bytes()
pathlib.Path(sys.argv[4]).write_bytes(archive(b"data.bin", stream, len(data), signed32(byte_sum(data))))
PY
}

# lzh STREAM DATA OUT: an .lzh archive (level-0 header) holding STREAM as -lh5-.
lzh() {
  python3 - "$@" <<'PY'
import pathlib, struct, sys
stream, data = pathlib.Path(sys.argv[1]).read_bytes(), pathlib.Path(sys.argv[2]).read_bytes()
crc = 0
table = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    table.append(c)
for b in data:
    crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
name = b"data.bin"
header = b"-lh5-" + struct.pack("<IIHHBBB", len(stream), len(data), 0, 40 << 9 | 1 << 5 | 1, 0x20, 0, len(name))
header += name + struct.pack("<H", crc)
pathlib.Path(sys.argv[3]).write_bytes(bytes([len(header), sum(header) & 0xFF]) + header + stream + b"\0")
PY
}

# report JSON-ENCODE JSON-DECODE INPUT-BYTES SIZES-FILE TITLE
report() {
  python3 - "$@" <<'PY'
import json, sys
enc = json.load(open(sys.argv[1]))["results"]
dec = json.load(open(sys.argv[2]))["results"]
size = int(sys.argv[3]) / 1e6
sizes = dict(line.rsplit(maxsplit=1) for line in open(sys.argv[4]))
print(f"{sys.argv[5]} ({size:.1f} MB)")
print(f"  {'encoder':10} {'wall MB/s':>9} {'x gzip':>6} {'CPU MB/s':>9} {'x gzip':>6} {'bytes':>10} {'vs jlha':>8}")
rate = {r["command"]: (size / r["mean"], size / (r["user"] + r["system"])) for r in enc}
gzip_wall, gzip_cpu = rate["gzip -6"]
jlha = int(sizes["jlha"])
for name, (wall, cpu) in rate.items():
    n = int(sizes[name])
    print(f"  {name:10} {wall:9.1f} {wall / gzip_wall:6.2f} {cpu:9.1f} {cpu / gzip_cpu:6.2f} {n:10d} {100 * (n / jlha - 1):+7.2f}%")
top = max((name for name in rate if name.startswith("level")), key=lambda name: int(name[5:]))
print(f"  {top}: {100 * (1 - int(sizes[top]) / jlha):.2f} % smaller than jlha, {rate[top][1]:.2f} MB/s of CPU time")
print(f"  {'kvr extract of':18} {'wall MB/s':>9} {'x jlha':>6} {'CPU MB/s':>9} {'x jlha':>6}")
rate = {r["command"]: (size / r["mean"], size / (r["user"] + r["system"])) for r in dec}
base_wall, base_cpu = rate["jlha"]
for name, (wall, cpu) in rate.items():
    print(f"  {name:18} {wall:9.1f} {wall / base_wall:6.2f} {cpu:9.1f} {cpu / base_cpu:6.2f}")
PY
}

work=$cache/encoder-compare
mkdir -p "$work"
for kind in text exe; do
  bin=$cache/$kind.bin
  sizes=$work/$kind.sizes
  echo "gzip -6 $(gzip -6 -c "$bin" | wc -c)" >"$sizes"
  python3 - "$root/tests/data" "$cache/$kind.lzh" >>"$sizes" <<'PY'
import pathlib, sys
sys.path.insert(0, sys.argv[1])
from make_fixtures import stream_of_lzh
print("jlha", len(stream_of_lzh(pathlib.Path(sys.argv[2]).read_bytes())[0]))
PY
  encode_cmds=(-n "gzip -6" "gzip -6 -c $bin"
               -n jlha "jlha ao5 $work/jlha.lzh $bin")
  decode_cmds=(-n jlha "$kvr extract $cache/$kind.spis $kind.bin -o -")
  for level in $levels; do
    stream=$work/$kind.$level.lh5
    "$encode" "$level" "$bin" >"$stream"
    spis "$stream" "$bin" "$work/$kind.$level.spis"
    lzh "$stream" "$bin" "$work/$kind.$level.lzh"
    "$kvr" extract "$work/$kind.$level.spis" data.bin -o - | cmp - "$bin"
    lhasa pq "$work/$kind.$level.lzh" | cmp - "$bin"
    echo "level$level $(stat -c %s "$stream")" >>"$sizes"
    encode_cmds+=(-n "level$level" "$encode $level $bin")
    [[ $level == 1 ]] || decode_cmds+=(-n "ours, level $level" "$kvr extract $work/$kind.$level.spis data.bin -o -")
  done
  hyperfine -N --runs "$runs" --output null --prepare "rm -f $work/jlha.lzh" \
    --export-json "$work/$kind.encode.json" "${encode_cmds[@]}" >/dev/null
  hyperfine -N --warmup 1 --runs "$((runs * 3))" --output null \
    --export-json "$work/$kind.decode.json" "${decode_cmds[@]}" >/dev/null
  report "$work/$kind.encode.json" "$work/$kind.decode.json" "$(stat -c %s "$bin")" "$sizes" "$kind"
done
