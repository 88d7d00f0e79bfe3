#!/usr/bin/env python3
"""Makes the -lh5- benchmark inputs in a cache folder, unless they are there.

For every kind K it writes K.bin (the data), K.lzh (jlha's -lh5- archive of
it, checked by lhasa) and K.spis (our one-entry archive, method 4, entry
"K.bin", holding the same -lh5- stream). Kinds:

  text    documentation and manual pages, decompressed
  exe     executables and shared libraries
  random  bytes drawn uniformly from 0..239 (uniform bytes of all 256 values
          do not shrink, and jlha would store them as -lh0-)

Usage: bench/make_inputs.py CACHE-DIR KIND=MiB...    e.g. text=64 exe=64
"""

import gzip
import os
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"))
from make_fixtures import archive, byte_sum, compress_with_jlha, signed32, stream_of_lzh  # noqa: E402


def files_under(*roots):
    for root in roots:
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                path = pathlib.Path(folder) / name
                if path.is_file() and not path.is_symlink():
                    yield path


def gather(paths, size, read):
    out = bytearray()
    for path in paths:
        try:
            out += read(path)
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        if len(out) >= size:
            return bytes(out[:size])
    raise SystemExit(f"only {len(out)} bytes found, {size} wanted")


def text(size):
    def read(path):
        data = path.read_bytes()
        return gzip.decompress(data) if path.suffix == ".gz" else data
    return gather(files_under("/usr/share/man/man1", "/usr/share/man/man8", "/usr/share/doc", "/usr/share/man"),
                  size, read)


def exe(size):
    def read(path):
        data = path.read_bytes()
        return data if data[:4] == b"\x7fELF" else b""
    return gather(files_under("/usr/bin", "/usr/lib/x86_64-linux-gnu"), size, read)


def random_bytes(size):
    rng = random.Random(240)
    return bytes(rng.randrange(240) for _ in range(size))


KINDS = {"text": text, "exe": exe, "random": random_bytes}


def make(cache, kind, mib):
    size = mib << 20
    data_path, lzh_path, spis_path = (cache / f"{kind}.{ext}" for ext in ("bin", "lzh", "spis"))
    if spis_path.exists() and data_path.exists() and data_path.stat().st_size == size:
        return
    data = KINDS[kind](size)
    data_path.write_bytes(data)
    stream, original = stream_of_lzh(compress_with_jlha(data_path, lzh_path))
    assert original == size
    spis_path.write_bytes(archive(f"{kind}.bin".encode(), stream, size, signed32(byte_sum(data))))
    print(f"{kind}: {size} bytes -> {len(stream)}", file=sys.stderr)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    cache = pathlib.Path(sys.argv[1])
    cache.mkdir(parents=True, exist_ok=True)
    for arg in sys.argv[2:]:
        kind, mib = arg.split("=")
        make(cache, kind, int(mib))


if __name__ == "__main__":
    main()
