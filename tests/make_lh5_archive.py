#!/usr/bin/env python3
"""Writes a one-entry archive whose entry is FILE coded as -lh5- by jlha.

The launcher tests and the launcher benchmark use it to make an LH5-coded
installer engine the way the build step's archives carry it.

Needs: jlha, lhasa (Debian packages jlha-utils, lhasa).
Usage: tests/make_lh5_archive.py FILE OUT.spis ENTRY-NAME
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "data"))
from make_lh5_fixtures import archive, byte_sum, lh5_stream, signed32  # noqa: E402


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    source, out, name = sys.argv[1:]
    data = pathlib.Path(source).read_bytes()
    stream = lh5_stream(data)
    pathlib.Path(out).write_bytes(archive(name.encode(), stream, len(data), signed32(byte_sum(data))))


if __name__ == "__main__":
    main()
