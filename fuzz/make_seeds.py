#!/usr/bin/env python3
"""Writes seed inputs for the fuzz cases (fuzz/cases.h) into OUT/<case>/.

    make_seeds.py TEST_DATA OUT

Archives under TEST_DATA (*.spis) give archive seeds, one per entry name, and
the stored data of every coded entry give decoder seeds in the layout of the
decoder cases. The other cases get a few hand-made inputs. Archives larger
than the fuzzers' input limit (fuzz/run.sh) are left out; a decoder seed keeps
as much of the front of its stream as fits in that limit.
"""
import pathlib
import struct
import sys

MAX_SEED = 4096  # the -max_len of fuzz/run.sh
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


DECODER_SEED_HEADER = struct.Struct("<iiBBi")


def decoder_seed(compressed, expanded, flags, key, stored, read_size=6):
    stored = stored[:MAX_SEED - DECODER_SEED_HEADER.size]
    return DECODER_SEED_HEADER.pack(compressed, expanded, flags, read_size, key) + stored


def archive_seeds(test_data, out):
    for path in sorted(test_data.rglob("*.spis")):
        archive = path.read_bytes()
        for index, (name, method, original, stored) in enumerate(entries(archive)):
            label = f"{path.stem}-{index}"
            if len(archive) + len(name) + 5 <= MAX_SEED:
                write(out, "archive", label, bytes([len(name)]) + name + struct.pack("<i", 0) + archive)
            if method in DECODER_CASES:
                write(out, DECODER_CASES[method], label, decoder_seed(len(stored), original, 0, 0, stored))


def small_archive(entries_, method_id=b"LH5"):
    """An archive of (name, method, original size, checksum, lock flag, stored) entries."""
    total = sum(e[2] for e in entries_) & 0xFFFFFFFF
    out = b"SPIS\x1a" + method_id + struct.pack("<IBii", total, 1, 0, 0)
    for name, method, original, checksum, lock, stored in entries_:
        out += ENTRY_HEADER.pack(len(name), 0x5A8E6000, 0x20, original, len(stored), method, checksum, lock)
        out += name + stored
    return out


def archive_seed(name, key, archive):
    return bytes([len(name)]) + name + struct.pack("<i", key) + archive


def multi_entry_seeds(test_data, out):
    """Archives too long for a seed lose the paths of several entries and of
    locked ones; this one has them in a few hundred bytes: a stored entry, an
    RLE one, an LH5 one and a locked, scrambled LZHUF one, the last two taken
    from the smallest fixtures."""
    def stored_of(path):
        (_, _, original, stored), = list(entries(path.read_bytes()))[:1]
        return original, stored

    lh5_size, lh5 = stored_of(test_data / "lh5" / "jlha_lh5_rep100.spis")
    lzh_size, lzh = stored_of(test_data / "lh1" / "jlha_lh1_rep100.spis")
    key = 0x1234ABCD
    scrambled = bytes(b ^ (key >> (8 * (i % 4)) & 0xFF) for i, b in enumerate(lzh))
    rle = b"\x41\x94\x05\x42"
    archive = small_archive([
        (b"a", 0, 5, 0, 0, b"hello"),
        (b"b", 1, 7, 0x41 * 5 + 0x42 * 2, 0, rle + b"B"),
        (b"c", 4, lh5_size, ord("A") * lh5_size, 0, lh5),
        (b"d", 2, lzh_size, (ord("A") * lzh_size + key) & 0x7FFFFFFF, 2, scrambled),
    ])
    for name, key_given in ((b"a", 0), (b"b", 0), (b"c", 0), (b"d", key), (b"d", 0)):
        write(out, "archive", f"multi-{name.decode()}-{key_given:x}", archive_seed(name, key_given, archive))


def hand_made_seeds(out):
    for label, items in {"runs": b"\x41\x94\x05\x42\x94\x00\x94\x03", "start": b"\x94\x04\x43\x94"}.items():
        write(out, "rle", label, decoder_seed(len(items), 0, 0, 0, items))
    write(out, "rle", "cancelled", decoder_seed(3, 0, 2, 0x12345678, b"\x41\x94\x05"))

    # method (0 RLE, 1 LZH, 2 LH5 once registered), level, flags (1: a key follows), data
    text = b"the ring of spaces, the marker \x94\x94 and period-7 text: abcdefg" * 40
    write(out, "roundtrip", "rle", bytes([0, 0, 0]) + b"\x94" * 300 + b"\0" * 300 + text[:500])
    write(out, "roundtrip", "lzh-keyed", bytes([1, 9, 1]) + struct.pack("<i", 0x1234ABCD) + text)
    write(out, "roundtrip", "lh5", bytes([2, 1, 0]) + text + bytes(range(256)))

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
    multi_entry_seeds(test_data, out)
    hand_made_seeds(out)


if __name__ == "__main__":
    main()
