#!/usr/bin/env python3
"""Checks the hardening of release binaries from their PE headers and PDBs.

Usage: CheckHardening.py READOBJ PDBUTIL BINARY...   (each BINARY's PDB beside it)

Per image: PE32 i386; ASLR (dynamic base, a base relocation table, relocations
not stripped); DEP (NX compatible); the NO_SEH flag (the code unwinds through
DWARF tables and installs no SEH frame handler, so a SafeSEH table would be
empty); no section both writable and executable; no shared writable section;
no DWARF left in the image. Per PDB: the stack protector's guard and failure
handler and the _FORTIFY_SOURCE runtime (__chk_fail) are linked.
"""
import os
import re
import subprocess
import sys


def readobj(tool, args, path):
    return subprocess.run([tool] + args + [path], check=True, capture_output=True, text=True).stdout


def check_image(readobj_tool, pdbutil, path):
    faults = []
    headers = readobj(readobj_tool, ["--file-headers"], path)
    if "IMAGE_FILE_MACHINE_I386" not in headers or "Magic: 0x10B" not in headers:
        faults.append("not a PE32 i386 image")
    # llvm-readobj names both the file's and the optional header's (DLL)
    # characteristics "Characteristics"; the file's come first.
    chars = [int(v, 16) for v in re.findall(r"^  Characteristics \[ \(0x([0-9A-Fa-f]+)\)", headers, re.M)]
    file_chars, dll_chars = (chars + [0, 0])[:2]
    for bit, what in ((0x40, "DYNAMIC_BASE (ASLR)"), (0x100, "NX_COMPAT (DEP)"), (0x400, "NO_SEH")):
        if not dll_chars & bit:
            faults.append(f"DllCharacteristics lacks {what}")
    if file_chars & 0x1:
        faults.append("relocations stripped (IMAGE_FILE_RELOCS_STRIPPED)")
    m = re.search(r"BaseRelocationTableSize: 0x([0-9A-Fa-f]+)", headers)
    if not m or int(m.group(1), 16) == 0:
        faults.append("no base relocation table")

    sections = readobj(readobj_tool, ["--sections"], path)
    for block in sections.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block).group(1)
        write = "IMAGE_SCN_MEM_WRITE" in block
        if write and "IMAGE_SCN_MEM_EXECUTE" in block:
            faults.append(f"section {name} is writable and executable")
        if write and "IMAGE_SCN_MEM_SHARED" in block:
            faults.append(f"section {name} is shared and writable")
        if name.startswith(".debug"):
            faults.append(f"DWARF section {name} left in the image")

    pdb = os.path.splitext(path)[0] + ".pdb"
    if not os.path.isfile(pdb):
        faults.append(f"no PDB beside it ({os.path.basename(pdb)})")
    else:
        debug_dir = readobj(readobj_tool, ["--coff-debug-directory"], path)
        m = re.search(r"PDBFileName: (\S+)", debug_dir)
        if not m or m.group(1) != os.path.basename(pdb):
            faults.append("the debug directory does not name its PDB by file name")
        publics = subprocess.run([pdbutil, "dump", "--publics", pdb], check=True,
                                 capture_output=True, text=True).stdout
        for sym, what in (("___stack_chk_guard", "stack protector guard"),
                          ("___stack_chk_fail", "stack protector failure handler"),
                          ("___chk_fail", "_FORTIFY_SOURCE runtime")):
            if f"`{sym}`" not in publics:
                faults.append(f"{what} ({sym}) not linked")
    return faults


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    readobj_tool, pdbutil, images = argv[1], argv[2], argv[3:]
    failed = False
    for path in images:
        faults = check_image(readobj_tool, pdbutil, path)
        for fault in faults:
            print(f"{os.path.basename(path)}: {fault}")
        if not faults:
            print(f"{os.path.basename(path)}: hardened")
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
