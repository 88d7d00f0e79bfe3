#!/usr/bin/env python3
"""Flips each bit of a launcher file's headers and compares `kvr test` with the launcher.

A launcher file is made from the native Setup image and the fake engine, coded
as -lh5- by jlha: the first payload block's size field, archive header, entry
header and name, and the second block's size field and archive header. For each
one-bit flip the script runs `kvr test` and the native launcher, and counts the
false OKs: `kvr test` exits 0 while the launcher does not start an intact engine.

Needs a native build (build/native) and jlha, lhasa (scripts/install-deps.sh).
Usage: bench/kvr_bitflips.py [BUILD-DIR]
"""

import os
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else root / "build/native").resolve()
kvr = build / "tools/kvr/kvr"
setup = build / "launcher/setup"
engine = build / "tests/fake_engine/fake_engine"
ENGINE_ENTRY = "Installer\\KavraInstall.exe"


def make_launcher(work):
    first = work / "first.spis"
    subprocess.run([sys.executable, root / "tests/data/make_fixtures.py", "lh5-archive", engine, first, ENGINE_ENTRY],
                   check=True)
    (work / "readme.txt").write_text("Read me.\n")
    second = work / "second.spis"
    subprocess.run([kvr, "create", second, work / "readme.txt"], check=True)
    launcher = work / "setup"
    subprocess.run([kvr, "build", "--image", setup, "-o", launcher, first, second], check=True)
    return launcher, first.stat().st_size


def header_bits(data, payload, first_size):
    """Bit positions of the headers: block 1's size field, archive header, entry header and name; block 2's
    size field and archive header."""
    name_length = int.from_bytes(data[payload + 4 + 21:payload + 4 + 23], "little")
    ranges = [(payload, payload + 4 + 21 + 25 + name_length)]
    second = payload + 4 + first_size
    ranges.append((second, second + 4 + 21))
    return [byte * 8 + bit for start, end in ranges for byte in range(start, end) for bit in range(8)]


def launcher_runs_engine(launcher, work, want):
    windows, temp, record = work / "windows", work / "temp", work / "record"
    for d in (windows, temp):
        d.mkdir(exist_ok=True)
        for f in d.iterdir():
            f.unlink()
    if record.exists():
        record.unlink()
    env = dict(os.environ, KVR_WINDOWS_DIR=str(windows), TMPDIR=str(temp), KVR_FAKE_ENGINE_RECORD=str(record))
    try:
        subprocess.run([launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except subprocess.TimeoutExpired:
        return False
    started = record.exists()
    extracted = windows / "KavraInstall.exe"
    return started and extracted.exists() and extracted.read_bytes() == want


def main():
    with tempfile.TemporaryDirectory(prefix="kvr-bitflips-") as name:
        work = pathlib.Path(name)
        launcher, first_size = make_launcher(work)
        data = launcher.read_bytes()
        want = engine.read_bytes()
        payload = int(subprocess.run([kvr, "info", launcher], capture_output=True, text=True, check=True)
                      .stdout.split("payload offset ")[1].split()[0])
        flipped = work / "flipped"
        counts = {"flips": 0, "kvr OK": 0, "launcher OK": 0, "false OK": 0, "false alarm": 0}
        for bit in header_bits(data, payload, first_size):
            damaged = bytearray(data)
            damaged[bit // 8] ^= 1 << (bit % 8)
            flipped.write_bytes(damaged)
            flipped.chmod(0o755)
            kvr_ok = subprocess.run([kvr, "test", flipped], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0
            runs = launcher_runs_engine(flipped, work, want)
            counts["flips"] += 1
            counts["kvr OK"] += kvr_ok
            counts["launcher OK"] += runs
            counts["false OK"] += kvr_ok and not runs
            counts["false alarm"] += runs and not kvr_ok
        print(", ".join(f"{k}: {v}" for k, v in counts.items()))


if __name__ == "__main__":
    main()
