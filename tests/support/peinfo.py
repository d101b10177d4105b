#!/usr/bin/python3
"""Prints what Windows reads from brevio.exe besides its code, one "key: value" line each: the
subsystem, the version record's strings, the manifest's execution level and common-controls
version, and the sizes in the icon group. Debian's python3-pefile reads the resources."""
import re
import struct
import sys

import pefile


def resources(pe, type_id):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == type_id:
            for name in entry.directory.entries:
                for lang in name.directory.entries:
                    data = lang.data.struct
                    yield pe.get_data(data.OffsetToData, data.Size)


def main(path):
    pe = pefile.PE(path)
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    print("subsystem:", "gui" if subsystem == 2 else "console" if subsystem == 3 else subsystem)
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                for key, value in sorted(table.entries.items()):
                    print(f"{key.decode()}: {value.decode()}")
    for manifest in resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"]):
        text = manifest.decode("utf-8", "replace")
        level = re.search(r'requestedExecutionLevel\s+level="([^"]+)"', text)
        controls = re.search(r'name="Microsoft\.Windows\.Common-Controls"\s+version="([^"]+)"',
                             text)
        print("execution level:", level.group(1) if level else "")
        print("common controls:", controls.group(1) if controls else "")
    sizes = []
    for group in resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"]):
        count = struct.unpack_from("<H", group, 4)[0]
        for i in range(count):
            width = group[6 + 14 * i]
            sizes.append(256 if width == 0 else width)
    print("icon sizes:", " ".join(str(s) for s in sorted(set(sizes))))


if __name__ == "__main__":
    main(sys.argv[1])
