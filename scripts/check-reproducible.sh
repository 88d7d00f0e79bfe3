#!/usr/bin/env bash
# Checks that the launcher image is reproducible: the same sources, copied
# into two folders of different names and lengths and built one after the
# other with the preset's configuration, give byte-identical Setup.exe
# images. Each image's PE header holds the time stamp 0 and the checksum of
# its bytes; a configuration made with SOURCE_DATE_EPOCH set stamps that
# value instead. Only the launcher target is built.
# Usage: scripts/check-reproducible.sh PRESET WORKDIR   (PRESET: win32 or win64)
# WORKDIR is emptied and kept for a look afterwards. Exit 0 when the images
# agree, 1 when they do not.
set -euo pipefail

preset=${1:?usage: $0 PRESET WORKDIR}
work=${2:?usage: $0 PRESET WORKDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
epoch=1700000000

fail() { echo "FAIL: $*" >&2; exit 1; }

# The PE header's time stamp and checksum, and the checksum computed from the
# bytes as the loader's CheckSumMappedFile does: 16-bit words summed with
# their carries folded back, the checksum field itself left out, plus the
# file's length.
pe_stamp_and_checksums() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", data, 0x3C)[0]
stamp = struct.unpack_from("<I", data, pe + 8)[0]
field = pe + 24 + 64
stored = struct.unpack_from("<I", data, field)[0]
words = bytearray(data)
words[field:field + 4] = bytes(4)
if len(words) % 2:
    words += b"\0"
total = 0
for (word,) in struct.iter_unpack("<H", words):
    total += word
    total = (total & 0xFFFF) + (total >> 16)
print(stamp, stored, total + len(data))
PY
}

# Copies the sources into $1 and builds the launcher there; the image path
# goes to standard output.
build() {
  local source=$1
  mkdir -p "$source"
  cp -R "$root"/CMakeLists.txt "$root"/CMakePresets.json "$root"/cmake "$root"/rtl "$root"/codec "$root"/archive \
        "$root"/launcher "$source"/
  cmake --preset "$preset" -S "$source" -DKVR_BUILD_TESTS=OFF >"$source.log" 2>&1 ||
    { cat "$source.log" >&2; fail "$source: configure failed"; }
  cmake --build "$source/build/$preset" --target setup >>"$source.log" 2>&1 ||
    { cat "$source.log" >&2; fail "$source: build failed"; }
  echo "$source/build/$preset/launcher/Setup.exe"
}

check_header() {
  local image=$1 stamp=$2 fields
  read -r -a fields < <(pe_stamp_and_checksums "$image")
  [[ ${fields[0]} -eq $stamp ]] || fail "$image: time stamp ${fields[0]}, expected $stamp"
  [[ ${fields[1]} -eq ${fields[2]} ]] || fail "$image: checksum ${fields[1]}, the bytes give ${fields[2]}"
}

rm -rf "$work"
mkdir -p "$work"
unset SOURCE_DATE_EPOCH
first=$(build "$work/a")
second=$(build "$work/second build elsewhere")
check_header "$first" 0
cmp "$first" "$second" || fail "two builds of the same sources differ: $first $second"
# The build folders' names must not be in the image either.
if LC_ALL=C grep -a -q -e "$work" "$first"; then fail "$first holds the path of its build folder"; fi

SOURCE_DATE_EPOCH=$epoch cmake -S "$work/a" -B "$work/a/build/$preset" >>"$work/a.log" 2>&1
cmake --build "$work/a/build/$preset" --target setup >>"$work/a.log" 2>&1 || { cat "$work/a.log" >&2; fail "relink failed"; }
check_header "$first" "$epoch"
echo "ok: $preset Setup.exe reproducible, $(stat -c %s "$second") bytes ($first, $second)"
