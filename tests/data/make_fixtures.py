#!/usr/bin/env python3
"""Makes the test fixtures under tests/data/, one folder per kind:

  lh1/          -lh1- (LZHUF) entries, method 2. periods.spis and binary.spis
                are coded here by jlha's Java library (MakeLh1.java beside
                this script): runs with periods 1 to 19 between pseudo-random
                bytes (matches that overlap the bytes they write, at every
                short distance), and pseudo-random records over 256 KiB (all
                byte values, far matches across many turns of the ring).
                jlha_lh1_*.spis and lzhuf_*.spis are copies of streams made
                elsewhere by jlha's library and by the published LZHUF program;
                the tests check them by size and SHA-256.
  lh5/          -lh5- entries, method 4, coded here by jlha: NAME.spis holds
                one entry NAME.bin that expands to the NAME.bin beside it;
                locked.spis is text.bin locked with LOCKED_KEY and scrambled.
                jlha_lh5_*.spis are copies of jlha's streams made elsewhere.
  regressions/  one folder per fuzz case (fuzz/cases.h), each file one input
                of that case: the hostile inputs made here from the vectors
                above and from headers that lie, named for what they hold, and
                inputs kept from fuzzing, named by their SHA-1 as libFuzzer
                names them (not made here: after fuzz/run.sh, the corpus of
                each case merged with -merge=1, and of the inputs it keeps the
                ten of at most 2 KiB that add the most coverage).

Every coded stream is checked by lhasa before it is kept. jlha, its library
and the inputs below are deterministic, so the fixtures come out byte for
byte as they are, except where the inputs come from this machine (lh5's
text and binary: the GPL text and /usr/bin/ls).

The end-to-end tests and the benchmarks also call `lh5-archive`, which codes
any file as the one -lh5- entry of an archive.

Needs: jlha, lhasa, java (Debian packages jlha-utils, lhasa, default-jre).
Usage: tests/data/make_fixtures.py [lh1|lh5|regressions]...   (default: all)
       tests/data/make_fixtures.py lh5-archive FILE OUT.spis ENTRY-NAME
"""

import hashlib
import pathlib
import random
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent

METHOD_RLE, METHOD_LZH, METHOD_LH5 = 1, 2, 4
LOCK_SCRAMBLED = 2
LOCKED_KEY = 0x1234ABCD
JLHA_JAR = "/usr/share/java/jlha.jar"

ARCHIVE_HEADER = struct.Struct("<5s3siBii")  # signature, method id, TotalSize, .., 21 bytes
ENTRY_HEADER = struct.Struct("<hIHiiBii")  # NameLength, time, attributes, sizes, Method, Checksum, LockFlag
ENTRY_TIME, ENTRY_ATTRIBUTES = 0x5A8E6000, 0x20


# The archive format.

def byte_sum(data):
    return sum(data) & 0xFFFFFFFF


def signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= 1 << 31 else value


def scramble(data, key):
    k = struct.pack("<i", signed32(key))
    return bytes(b ^ k[i % 4] for i, b in enumerate(data))


def archive_of(entries, method_id=b"LH5", total=None):
    """An archive of (name, method, original size, checksum, lock flag, stored) entries."""
    if total is None:
        total = signed32(sum(e[2] for e in entries))
    out = ARCHIVE_HEADER.pack(b"SPIS\x1a", method_id, total, 1, 0, 0)
    for name, method, original, checksum, lock, stored in entries:
        out += ENTRY_HEADER.pack(len(name), ENTRY_TIME, ENTRY_ATTRIBUTES, original, len(stored), method, checksum, lock)
        out += name + stored
    return out


def archive(name, stream, original, checksum, lock_flag=0):
    """A one-entry archive of an -lh5- stream."""
    return archive_of([(name, METHOD_LH5, original, checksum, lock_flag, stream)])


def first_entry(path):
    """(name, original size, stored data) of the first entry of one of our archives."""
    data = path.read_bytes()
    name_length, _, _, original, compressed, _, _, _ = ENTRY_HEADER.unpack_from(data, ARCHIVE_HEADER.size)
    at = ARCHIVE_HEADER.size + ENTRY_HEADER.size
    return data[at:at + name_length], original, data[at + name_length:at + name_length + compressed]


# jlha and lhasa.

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


def lh5_archive(source, out, name):
    data = pathlib.Path(source).read_bytes()
    pathlib.Path(out).write_bytes(archive(name.encode(), lh5_stream(data), len(data), signed32(byte_sum(data))))


# lh1/

def lh1_inputs():
    rng = random.Random(1988)
    periods = bytearray()
    for _ in range(1500):
        periods += bytes(rng.randrange(256) for _ in range(rng.randrange(0, 6)))
        p = rng.randrange(1, 20)
        unit = bytes(rng.randrange(256) for _ in range(p))
        n = rng.randrange(3, 301)
        periods += (unit * (n // p + 1))[:n]
    fields = [bytes(rng.randrange(256) for _ in range(rng.randrange(2, 40))) for _ in range(64)]
    binary = bytearray()
    while len(binary) < 256 * 1024:
        binary += (rng.choice(fields) if rng.random() < 0.7
                   else bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12))))
    return {"periods": bytes(periods), "binary": bytes(binary[:256 * 1024])}


def make_lh1():
    """Each input as the one LZH entry "corpus\\NAME.bin"; prints the size and SHA-256 the tests expect."""
    out = HERE / "lh1"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for name, data in lh1_inputs().items():
            (tmp / f"{name}.bin").write_bytes(data)
            subprocess.run(["java", "-cp", JLHA_JAR, str(HERE / "MakeLh1.java"), str(tmp / f"{name}.bin"),
                            str(tmp / f"{name}.lzh"), str(out / f"{name}.spis"), f"corpus\\{name}.bin"], check=True)
            decoded = subprocess.run(["lhasa", "-pq", f"{name}.lzh"], cwd=tmp, check=True, capture_output=True)
            if decoded.stdout != data:
                raise SystemExit(f"lhasa does not decode {name}.lzh to its input")
            print(f"lh1/{name}.spis {len(data)} {hashlib.sha256(data).hexdigest()}")


# lh5/

def lh5_inputs():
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


def make_lh5():
    out = HERE / "lh5"
    cases = lh5_inputs()
    for name, data in cases.items():
        stream = lh5_stream(data)
        entry = f"{name}.bin".encode()
        (out / f"{name}.spis").write_bytes(archive(entry, stream, len(data), signed32(byte_sum(data))))
        (out / f"{name}.bin").write_bytes(data)
        print(f"lh5/{name}: {len(data)} bytes -> {len(stream)}")
    data = cases["text"]
    stream = scramble(lh5_stream(data), LOCKED_KEY)
    checksum = signed32(LOCKED_KEY + byte_sum(data))
    (out / "locked.spis").write_bytes(archive(b"locked.bin", stream, len(data), checksum, LOCK_SCRAMBLED))
    print(f"lh5/locked: key {LOCKED_KEY:#x}")


# regressions/: inputs in the layouts of fuzz/cases.h.

DECODER_RUN = struct.Struct("<iiBBi")  # compressed size, expanded size, flags, read size - 1, key
NEVER_CANCEL = 127


def expansion_limit(input_size):
    """The most output a case allows an input of input_size bytes (ExpansionLimit)."""
    return min(256 + 2 * input_size, 16 * 1024)


def decoder_run(stored, expanded, compressed=None, descramble=False, cancel_at=0, read_size=1, key=0):
    flags = int(descramble) | cancel_at << 1
    compressed = len(stored) if compressed is None else compressed
    return DECODER_RUN.pack(compressed, expanded, flags, read_size - 1, signed32(key)) + stored


def archive_run(name, archive_bytes, key=0):
    return bytes([len(name)]) + name + struct.pack("<i", signed32(key)) + archive_bytes


def decoder_regressions(method_dir, one, rep100, longer):
    """Streams whose headers lie about them: cut short, asked for more than they hold, read a byte at a time
    and cancelled, descrambled with a key they were never scrambled with."""
    _, _, one = first_entry(HERE / method_dir / one)
    _, _, rep100 = first_entry(HERE / method_dir / rep100)
    _, _, longer = first_entry(HERE / method_dir / longer)
    longer = longer[:1024]
    return {
        "cut-in-half": decoder_run(rep100[:len(rep100) // 2], 100),
        "expanded-far-past-the-stream": decoder_run(one, expansion_limit(DECODER_RUN.size + len(one))),
        "compressed-size-past-the-data": decoder_run(rep100, 100, compressed=0x7FFFFFFF),
        "negative-compressed-size": decoder_run(rep100, 100, compressed=-1),
        "bytewise-cancelled-at-the-third-call": decoder_run(longer, 2 * 1024, cancel_at=3),
        "bytewise-never-cancelled": decoder_run(longer, 2 * 1024, cancel_at=NEVER_CANCEL),
        "descrambled-with-a-wrong-key": decoder_run(scramble(longer, LOCKED_KEY), 2 * 1024, descramble=True,
                                                    read_size=7, key=LOCKED_KEY + 1),
    }


def archive_regressions():
    """Archives whose headers lie, after kvr's hostile archives, around the smallest vectors."""
    lh5_name, lh5_size, lh5 = first_entry(HERE / "lh5" / "jlha_lh5_rep100.spis")
    lzh_name, lzh_size, lzh = first_entry(HERE / "lh1" / "lzhuf_rep100.spis")
    both = archive_of([(lh5_name, METHOD_LH5, lh5_size, lh5_size * ord("A"), 0, lh5),
                       (lzh_name, METHOD_LZH, lzh_size, lzh_size * ord("A"), 0, lzh)])
    locked = archive_of([(lzh_name, METHOD_LZH, lzh_size, signed32(lzh_size * ord("A") + LOCKED_KEY),
                          LOCK_SCRAMBLED, scramble(lzh, LOCKED_KEY))])
    return {
        "header-only": archive_run(lh5_name, b"SPIS\x1aLH5"),
        "cut-inside-the-second-stream": archive_run(lzh_name, both[:len(both) - len(lzh) // 2]),
        "unknown-method": archive_run(b"a", archive_of([(b"a", 9, 4, 0, 0, b"data")])),
        "negative-original-sizes": archive_run(b"b", archive_of([(b"a", METHOD_LH5, -1, 0, 0, lh5),
                                                                 (b"a", METHOD_LZH, -5, 0, 0, lzh),
                                                                 (b"b", 0, 2, 0, 0, b"ok")], total=10)),
        "rle-stream-far-longer-than-its-output": archive_run(
            b"r", archive_of([(b"r", METHOD_RLE, 4, 4 * ord("x"), 0, b"x\x94\x04" + bytes(2000))])),
        "locked-with-a-wrong-key": archive_run(lzh_name, locked, LOCKED_KEY ^ 1),
        "locked-with-its-key": archive_run(lzh_name, locked, LOCKED_KEY),
    }


def make_regressions():
    out = HERE / "regressions"
    made = {
        "lh5": decoder_regressions("lh5", "jlha_lh5_one.spis", "jlha_lh5_rep100.spis", "jlha_lh5_text65537.spis"),
        "lzhuf": decoder_regressions("lh1", "lzhuf_one.spis", "lzhuf_rep100.spis", "lzhuf_text8193.spis"),
        "archive": archive_regressions(),
    }
    for case, inputs in made.items():
        (out / case).mkdir(parents=True, exist_ok=True)
        for label, data in inputs.items():
            (out / case / label).write_bytes(data)
        print(f"regressions/{case}: {len(inputs)} inputs")


MAKERS = {"lh1": make_lh1, "lh5": make_lh5, "regressions": make_regressions}


def main(args):
    if args[:1] == ["lh5-archive"]:
        if len(args) != 4:
            raise SystemExit(__doc__)
        lh5_archive(*args[1:])
        return
    unknown = [a for a in args if a not in MAKERS]
    if unknown:
        raise SystemExit(__doc__)
    for kind in args or MAKERS:
        MAKERS[kind]()


if __name__ == "__main__":
    main(sys.argv[1:])
