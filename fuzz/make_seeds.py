#!/usr/bin/env python3
"""Writes seed inputs for the fuzz cases (fuzz/cases.h) into OUT/<case>/.

    make_seeds.py TEST_DATA OUT

Archives under TEST_DATA (*.spis) give archive seeds, one per entry name, and
the stored data of every coded entry give decoder seeds in the layout of the
decoder cases. The other cases get a few hand-made inputs. Fixtures larger
than the fuzzers' input limit are left out.
"""
import pathlib
import struct
import sys

MAX_SEED = 20000
ENTRY_HEADER = struct.Struct("<hIHiiBii")  # NameLength .. LockFlag, 25 bytes
DECODER_CASES = {1: "rle", 2: "lzhuf", 4: "lh5"}


def entries(archive):
    """(name, method, original size, stored data) of each entry, as far as it reads."""
    at = 21
    while at + ENTRY_HEADER.size <= len(archive):
        name_length, _, _, original, compressed, method, _, _ = ENTRY_HEADER.unpack_from(archive, at)
        at += ENTRY_HEADER.size
        if name_length < 0 or compressed < 0:
            return
        name = archive[at:at + name_length]
        at += name_length
        yield name, method, original, archive[at:at + compressed]
        at += compressed


def write(out, case, label, data):
    folder = out / case
    folder.mkdir(parents=True, exist_ok=True)
    (folder / label).write_bytes(data)


def decoder_seed(compressed, expanded, flags, key, stored, read_size=6):
    return struct.pack("<iiBBi", compressed, expanded, flags, read_size, key) + stored


def archive_seeds(test_data, out):
    for path in sorted(test_data.rglob("*.spis")):
        archive = path.read_bytes()
        if len(archive) > MAX_SEED:
            continue
        for index, (name, method, original, stored) in enumerate(entries(archive)):
            label = f"{path.stem}-{index}"
            write(out, "archive", label, bytes([len(name)]) + name + struct.pack("<i", 0) + archive)
            if method in DECODER_CASES:
                write(out, DECODER_CASES[method], label, decoder_seed(len(stored), original, 0, 0, stored))


def hand_made_seeds(out):
    for label, items in {"runs": b"\x41\x94\x05\x42\x94\x00\x94\x03", "start": b"\x94\x04\x43\x94"}.items():
        write(out, "rle", label, decoder_seed(len(items), 0, 0, 0, items))
    write(out, "rle", "cancelled", decoder_seed(3, 0, 2, 0x12345678, b"\x41\x94\x05"))

    def launcher(pad, value, tail):
        return struct.pack("<H", pad) + b"MZ" + b"KVR_SIZE" + value + tail

    write(out, "payload_locator", "patched", launcher(0, struct.pack("<i", 40), bytes(40)))
    write(out, "payload_locator", "placeholder", launcher(0, b"X\0\0\0", bytes(20)))
    write(out, "payload_locator", "zero-then-valid",
          launcher(0, struct.pack("<i", 0), b"KVR_SIZE" + struct.pack("<i", 30) + bytes(20)))
    write(out, "payload_locator", "across-chunks", launcher(16384 - 6, struct.pack("<i", 16400), bytes(40)))

    settings = ("object Setup: TKavraInstCompress\n  Tag = 7\n  TargetPath = 'C:\\Program Files\\'#9'x'\n"
                "  MakeDirectories = True\n  ExceptionOnFileError = False\n  Key = -2147483648\n"
                "  CheckSpaceBeforeExpand = True\nend\n")
    write(out, "component_text", "settings", settings.encode())
    write(out, "component_text", "unnamed", b"object TKavraInstCompress\n  Key = 305419896\nend\n")


def main():
    test_data, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    archive_seeds(test_data, out)
    hand_made_seeds(out)


if __name__ == "__main__":
    main()
