#!/usr/bin/env python3
"""Checks the application manifest embedded in a Windows program (PE) file.

Reads the resource of type 24 (RT_MANIFEST) with ID 1, the one the loader
reads for a program, parses it as XML (a malformed manifest keeps the
program from starting at all) and checks that it asks to run as
administrator and names Windows Vista, 7, 8, 8.1 and 10/11 as supported.
Usage: check-manifest.py IMAGE. Prints the manifest on success; exit 1 and
a reason on failure.
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
PROGRAM_MANIFEST_ID = 1
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
RESOURCE_DIRECTORY_INDEX = 2


class Fault(Exception):
    pass


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def resource_section(image):
    """The resource directory's RVA and a function mapping an RVA to a file offset."""
    pe = u32(image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0":
        raise Fault("not a PE file")
    coff = pe + 4
    sections = u16(image, coff + 2)
    optional = coff + 20
    optional_size = u16(image, coff + 16)
    magic = u16(image, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    resources_rva = u32(image, directories + 8 * RESOURCE_DIRECTORY_INDEX)
    if resources_rva == 0:
        raise Fault("no resources")
    table = optional + optional_size
    spans = []
    for i in range(sections):
        header = table + 40 * i
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", image, header + 8)
        spans.append((rva, max(virtual_size, raw_size), raw_at))

    def file_offset(address):
        for rva, size, raw_at in spans:
            if rva <= address < rva + size:
                return raw_at + address - rva
        raise Fault(f"RVA {address:#x} lies in no section")

    return resources_rva, file_offset


def manifest_bytes(image):
    resources_rva, file_offset = resource_section(image)
    base = file_offset(resources_rva)

    def entry(directory, wanted):
        """The entry of a resource directory with ID wanted (None: the first)."""
        named, numbered = u16(image, directory + 12), u16(image, directory + 14)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, directory + 16 + 8 * i)
            if wanted is None or (not name & 0x80000000 and name == wanted):
                return target
        raise Fault(f"no resource entry {wanted}")

    def subdirectory(target):
        if not target & 0x80000000:
            raise Fault("resource tree ends early")
        return base + (target & 0x7FFFFFFF)

    names = subdirectory(entry(base, RT_MANIFEST))
    languages = subdirectory(entry(names, PROGRAM_MANIFEST_ID))
    data = base + entry(languages, None)
    rva, size = u32(image, data), u32(image, data + 4)
    start = file_offset(rva)
    return image[start:start + size]


def check(manifest):
    try:
        root = ET.fromstring(manifest)
    except ET.ParseError as error:
        raise Fault(f"the manifest is not well-formed XML: {error}")
    levels = [e.get("level") for e in root.iter(f"{{{ASM_V3}}}requestedExecutionLevel")]
    if levels != ["requireAdministrator"]:
        raise Fault(f"requestedExecutionLevel is {levels}, not requireAdministrator")
    listed = {e.get("Id", "").lower() for e in root.iter(f"{{{COMPATIBILITY}}}supportedOS")}
    missing = [name for guid, name in SUPPORTED_OS.items() if guid not in listed]
    if missing:
        raise Fault(f"supportedOS lacks {', '.join(missing)}")


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} IMAGE")
    with open(sys.argv[1], "rb") as file:
        image = file.read()
    try:
        manifest = manifest_bytes(image)
        check(manifest)
    except (Fault, struct.error, KeyError) as fault:
        print(f"FAIL: {sys.argv[1]}: manifest: {fault}")
        sys.exit(1)
    sys.stdout.write(manifest.decode("utf-8"))


if __name__ == "__main__":
    main()
