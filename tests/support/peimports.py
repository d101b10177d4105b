#!/usr/bin/python3
"""Prints the DLLs in an installed Brevio folder that nothing there loads: neither the programs,
nor Qt's plugins, nor another DLL that is loaded. An empty output means every DLL shipped is
needed. Debian's python3-pefile reads the imports."""
import os
import sys

import pefile


def imports(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return [entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def main(root):
    shipped = {name.lower(): os.path.join(root, name)
               for name in os.listdir(root) if name.lower().endswith(".dll")}
    # What Windows starts or Qt loads by itself: the programs and the plugin folders' DLLs.
    start = [os.path.join(root, name) for name in os.listdir(root)
             if name.lower().endswith(".exe") and name.lower() != "uninstall.exe"]
    for folder in ("platforms", "styles"):
        path = os.path.join(root, folder)
        if os.path.isdir(path):
            start += [os.path.join(path, name) for name in os.listdir(path)]
    needed = set()
    queue = list(start)
    while queue:
        for dll in imports(queue.pop()):
            if dll in shipped and dll not in needed:
                needed.add(dll)
                queue.append(shipped[dll])
    for dll in sorted(set(shipped) - needed):
        print(dll)


if __name__ == "__main__":
    main(sys.argv[1])
