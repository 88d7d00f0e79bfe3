#!/usr/bin/env bash
# Time from start to the engine's start for a launcher whose first block is
# 64 MiB with an LH5-coded engine, natively, against what the launcher does by
# hand: cp of the block plus "kvr extract" of the engine entry. Target: the
# launcher at most 1.1 times the reference.
#
# The engine is the fake engine padded to ENGINE_MIB MiB with machine code
# (an ELF file runs with bytes appended), coded -lh5- by jlha; a stored entry
# of incompressible bytes fills the block to 64 MiB.
#
# Needs: a native build with the launcher, kvr and the fake engine; jlha,
# lhasa, hyperfine (scripts/install-deps.sh --bench).
# Usage: bench/launcher_compare.sh [BUILD-DIR] [ENGINE_MIB]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/native}" && pwd)
engine_mib=${2:-8}
setup=$build/launcher/setup
kvr=$build/tools/kvr/kvr
fake=$build/tests/fake_engine/fake_engine
for f in "$setup" "$kvr" "$fake"; do [[ -x $f ]] || { echo "missing $f: build first" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-launcher-bench.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
mkdir -p "$work/windows" "$work/tmp" "$work/ref"

# The engine: the fake engine followed by machine code up to ENGINE_MIB MiB.
python3 - "$fake" "$work/engine" "$engine_mib" <<'PY'
import pathlib, sys
fake, out, mib = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
data = bytearray(fake.read_bytes())
for lib in sorted(pathlib.Path("/usr/lib/x86_64-linux-gnu").glob("*.so*")):
    if len(data) >= mib << 20:
        break
    if lib.is_file() and not lib.is_symlink():
        data += lib.read_bytes()
out.write_bytes(bytes(data[:mib << 20]))
PY
python3 "$root/tests/data/make_fixtures.py" lh5-archive "$work/engine" "$work/engine.spis" 'Installer\KavraInstall.exe'

# The first archive: the LH5 engine and a stored filler entry, 64 MiB in all.
python3 - "$work/engine.spis" "$work/first.spis" <<'PY'
import os, pathlib, struct, sys
engine = pathlib.Path(sys.argv[1]).read_bytes()
name = b"Data\\filler.bin"
filler_size = (64 << 20) - len(engine) - 25 - len(name)
filler = os.urandom(filler_size)
total = struct.unpack_from("<i", engine, 8)[0] + filler_size
header = engine[:8] + struct.pack("<i", total) + engine[12:21]
entry = struct.pack("<hIHiiBii", len(name), 0x5A8E6000, 0x20, filler_size, filler_size, 0, 0, 0)
pathlib.Path(sys.argv[2]).write_bytes(header + engine[21:] + entry + name + filler)
PY
"$kvr" build --image "$setup" -o "$work/setup" "$work/first.spis"
"$kvr" list "$work/setup"

launcher="KVR_WINDOWS_DIR=$work/windows TMPDIR=$work/tmp $work/setup"
reference="cp $work/first.spis $work/ref/copy.spis && $kvr extract $work/ref/copy.spis 'Installer\\KavraInstall.exe' -o $work/ref/KavraInstall.exe"
cleanup="rm -f $work/tmp/* $work/ref/* $work/windows/*"
hyperfine --warmup 2 --runs "${RUNS:-10}" --prepare "$cleanup" --export-json "$work/times.json" \
  -n launcher "$launcher" -n "cp + kvr extract" "$reference"
python3 - "$work/times.json" <<'PY'
import json, sys
results = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
launcher, reference = results["launcher"], results["cp + kvr extract"]
cpu = lambda x: x["user"] + x["system"]
print(f"median wall: launcher {launcher['median']*1000:.1f} ms, cp + kvr extract {reference['median']*1000:.1f} ms, "
      f"ratio {launcher['median'] / reference['median']:.2f} (target <= 1.10)")
print(f"mean user+system: launcher {cpu(launcher)*1000:.1f} ms, cp + kvr extract {cpu(reference)*1000:.1f} ms, "
      f"ratio {cpu(launcher) / cpu(reference):.2f}")
PY
