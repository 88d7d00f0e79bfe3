#!/usr/bin/env python3
"""Regenerates the -lh5- fixtures in tests/data/lh5/.

Each input is compressed by jlha (an independent LHA archiver), checked with
`lhasa t`, and the raw -lh5- stream of its entry is wrapped in a one-entry
archive of ours (method 4). Next to each NAME.spis lies NAME.bin, the bytes
the entry must expand to. The entry inside the archive is named NAME.bin.
The jlha_lh5_*.spis archives beside them are not made here: they are copies of
test vectors made by jlha elsewhere, which the tests check by size and SHA-256.

Needs: jlha, lhasa (Debian packages jlha-utils, lhasa).
Usage: tests/data/make_lh5_fixtures.py
"""

import pathlib
import random
import struct
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "lh5"

METHOD_LH5 = 4
LOCK_SCRAMBLED = 2
LOCKED_KEY = 0x1234ABCD


def inputs():
    gpl = pathlib.Path("/usr/share/common-licenses/GPL-3").read_bytes()
    ls = pathlib.Path("/usr/bin/ls").read_bytes()
    rng = random.Random(5)
    runs = bytearray()
    for length in (3000, 1, 9000, 256, 257, 5000, 2, 12000):
        runs += bytes([rng.randrange(256)]) * length
        runs += bytes(rng.randrange(256) for _ in range(40))
    return {
        # Text longer than the window: matches reach across the window wrap.
        "text": gpl[:24 * 1024],
        # Machine code: many short matches and literals of every value.
        "binary": ls[16 * 1024:32 * 1024],
        # Long runs: offset-0 matches and matches of the longest length.
        "runs": bytes(runs),
        # Few matches over a small alphabet: over 65,536 symbols, several blocks.
        "blocks": bytes(rng.choice(b"ACGTacgt") for _ in range(72 * 1024)),
    }


def lh5_stream(data):
    """The raw -lh5- stream jlha writes for data."""
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "in.bin").write_bytes(data)
        lzh = compress_with_jlha(tmp / "in.bin", tmp / "out.lzh")
    stream, original = stream_of_lzh(lzh)
    if original != len(data):
        raise SystemExit("jlha header disagrees on the original size")
    return stream


def compress_with_jlha(source, lzh):
    """Compresses the file source into the archive lzh (-lh5-), checks it with lhasa."""
    source, lzh = pathlib.Path(source).resolve(), pathlib.Path(lzh).resolve()
    lzh.unlink(missing_ok=True)
    subprocess.run(["jlha", "ao5", str(lzh), source.name], cwd=source.parent, check=True, capture_output=True)
    subprocess.run(["lhasa", "t", str(lzh)], check=True, capture_output=True)
    return lzh.read_bytes()


def stream_of_lzh(lzh):
    """The packed data and original size of the first entry of an .lzh archive."""
    method = lzh[2:7]
    if method != b"-lh5-":
        raise SystemExit(f"jlha stored the input as {method.decode()}, not -lh5-")
    packed, original = struct.unpack_from("<II", lzh, 7)
    level = lzh[20]
    if level == 2:
        start = struct.unpack_from("<H", lzh, 0)[0]
    elif level in (0, 1):
        start = lzh[0] + 2
        if level == 1:  # the extended headers count towards the packed size
            size = struct.unpack_from("<H", lzh, start - 2)[0]
            while size:
                packed -= size
                start += size
                size = struct.unpack_from("<H", lzh, start - 2)[0]
    else:
        raise SystemExit(f"LHA header level {level} not handled")
    return lzh[start:start + packed], original


def scramble(data, key):
    k = struct.pack("<i", key)
    return bytes(b ^ k[i % 4] for i, b in enumerate(data))


def archive(name, stream, original, checksum, lock_flag=0):
    header = b"SPIS\x1a" + b"LH5" + struct.pack("<iBii", original, 1, 0, 0)
    entry = struct.pack("<hIHiiBii", len(name), 0x5A8E6000, 0x20, original, len(stream), METHOD_LH5,
                        checksum, lock_flag)
    return header + entry + name + stream


def byte_sum(data):
    return sum(data) & 0xFFFFFFFF


def signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def main():
    OUT.mkdir(exist_ok=True)
    cases = inputs()
    for name, data in cases.items():
        stream = lh5_stream(data)
        entry = f"{name}.bin".encode()
        (OUT / f"{name}.spis").write_bytes(archive(entry, stream, len(data), signed32(byte_sum(data))))
        (OUT / f"{name}.bin").write_bytes(data)
        print(f"{name}: {len(data)} bytes -> {len(stream)}")
    # The text again, locked with LOCKED_KEY and scrambled; it expands to text.bin.
    data = cases["text"]
    stream = scramble(lh5_stream(data), LOCKED_KEY)
    checksum = signed32(LOCKED_KEY + byte_sum(data))
    (OUT / "locked.spis").write_bytes(archive(b"locked.bin", stream, len(data), checksum, LOCK_SCRAMBLED))
    print(f"locked: key {LOCKED_KEY:#x}")


if __name__ == "__main__":
    main()
