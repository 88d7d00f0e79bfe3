#!/usr/bin/env python3
"""Where the bytes of a linked image go, from the GNU ld map of its link.

Sums the input sections that the link kept (address not zero, debug sections
left out) by the object file or archive member they came from, and prints
the largest first. The Windows builds write the launcher's map beside it:
    scripts/image-map.py build/win32/launcher/Setup.map [COUNT]
Sizes are those of the sections before the linker aligns and pads them, so
their sum falls a little short of the image's size. Under link-time
optimisation the project's own code (every layer) is compiled at the link
into temporary objects ("ccXXXXXX.ltrans0.ltrans.o"), shown here together as
one line.
"""
import collections
import re
import sys

# " .text$name  0x00401000  0x1c  path/libfoo.a(bar.o)", the section name
# alone on the line before when it is long.
INPUT_SECTION = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
SECTION_NAME_ALONE = re.compile(r"^ (\.\S+)\s*$")
LINK_TIME_OBJECT = re.compile(r"^\S+\.ltrans\d*\.ltrans\.o$")
LINK_TIME_CODE = "this project's code, compiled at the link"


def sizes_by_object(lines):
    sizes = collections.Counter()
    name = None
    for line in lines:
        alone = SECTION_NAME_ALONE.match(line)
        if alone:
            name = alone.group(1)
            continue
        match = INPUT_SECTION.match(line)
        if match:
            section = match.group(1) or name
            address, size = int(match.group(2), 16), int(match.group(3), 16)
            if address and size and not (section or "").startswith(".debug"):
                obj = match.group(4).strip().rsplit("/", 1)[-1]
                sizes[LINK_TIME_CODE if LINK_TIME_OBJECT.match(obj) else obj] += size
        name = None
    return sizes


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(f"usage: {sys.argv[0]} MAP [COUNT]")
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 30
    with open(sys.argv[1], errors="replace") as map_file:
        sizes = sizes_by_object(map_file)
    print(f"{sum(sizes.values()):8d} in all")
    for obj, size in sizes.most_common(count):
        print(f"{size:8d} {obj}")


if __name__ == "__main__":
    main()
