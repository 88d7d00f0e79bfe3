#!/usr/bin/env bash
# Times `kvr create -m lh5 --level 6` of one input with the Linux kvr and with
# kvr.exe under wine64, alternating in one run, and prints the best wall and
# CPU (user and system) time of each and their ratios. Both must write the
# same archive bytes (checked).
# Usage: bench/kvr_exe_compare.sh [MiB] [ROUNDS]      (default 64 MiB of text, 3 rounds)
# Needs build/native and build/win64-tools; the input is cached in build/bench-inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-64}
rounds=${2:-3}
cache=$root/build/bench-inputs
python3 "$root/bench/make_inputs.py" "$cache" "text=$mib" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-exe-compare.XXXXXX")
trap 'WINEPREFIX=$work/wineprefix /usr/lib/wine/wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all QEMU_RESERVED_VA=0x1000 SOURCE_DATE_EPOCH=1700000000
unset DISPLAY WAYLAND_DISPLAY
wine=(/usr/lib/wine/wine64 "$root/build/win64-tools/tools/kvr/kvr.exe")
"${wine[@]}" --version >/dev/null 2>&1  # the prefix is made once, outside the timing

python3 - "$mib" "$rounds" "$work" "$cache/text.bin" "$root/build/native/tools/kvr/kvr" "${wine[@]}" <<'PY'
import resource, subprocess, sys, time
mib, rounds, work, source = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
tools = {"Linux kvr": [sys.argv[5]], "kvr.exe under wine64": sys.argv[6:]}
wall, cpu = {}, {}
def used():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
for _ in range(rounds):
    for name, command in tools.items():
        out = f"{work}/{len(command)}.spis"
        start, before = time.monotonic(), used()
        subprocess.run(command + ["create", "-m", "lh5", "--level", "6", out, f"{source}=text.bin"], check=True)
        wall[name] = min(wall.get(name, float("inf")), time.monotonic() - start)
        cpu[name] = min(cpu.get(name, float("inf")), used() - before)
if open(f"{work}/1.spis", "rb").read() != open(f"{work}/2.spis", "rb").read():
    sys.exit("the archives differ")
print(f"{mib} MiB of text, kvr create -m lh5 --level 6, best of {rounds} (wine's server not counted in CPU)")
for name in tools:
    print(f"  {name:22} wall {wall[name]:6.2f} s ({mib / wall[name]:5.1f} MiB/s)   CPU {cpu[name]:6.2f} s")
w, l = "kvr.exe under wine64", "Linux kvr"
print(f"  ratio kvr.exe / kvr    wall {wall[w] / wall[l]:6.2f}                   CPU {cpu[w] / cpu[l]:6.2f}")
PY
