#!/usr/bin/env python3
"""Checks the hardening of release binaries from their PE headers and PDBs.

Usage: CheckHardening.py READOBJ PDBUTIL TIMESTAMP BINARY...   (each BINARY's PDB beside it)

Per image: PE32 i386 or PE32+ x86-64; ASLR (dynamic base, a base relocation
table, relocations not stripped; on x86-64 also high-entropy, 64-bit ASLR);
DEP (NX compatible); on i386 the NO_SEH flag (the code unwinds through DWARF
tables and installs no SEH frame handler, so a SafeSEH table would be
empty); on x86-64 unwind tables (a non-empty exception directory, .pdata),
which the system's stack walks and exception dispatch need; no section both writable and executable; no shared writable section;
no DWARF left in the image; the time stamp TIMESTAMP (the release's, never
0 unless TIMESTAMP is 0); the right checksum; an executable carries an
application manifest that asks for asInvoker and lists supported systems.
Per PDB: the stack protector's guard and failure
handler and the _FORTIFY_SOURCE runtime (__chk_fail) are linked.

Control-flow guard is not checked: clang 14's MinGW driver has no -mguard=cf
and its lld writes no guard tables for MinGW images (both arrive with LLVM
16 and a MinGW-w64 runtime whose load configuration has the guard fields).
"""
import os
import re
import struct
import subprocess
import sys


def readobj(tool, args, path):
    return subprocess.run([tool] + args + [path], check=True, capture_output=True, text=True).stdout


def pe_layout(data):
    """(optional header offset, PE32+?, section table) of a PE image."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    plus = struct.unpack_from("<H", data, opt)[0] == 0x20B
    table = opt + opt_size
    sections = [struct.unpack_from("<IIII", data, table + i * 40 + 8) for i in range(count)]
    return pe, opt, plus, sections


def expected_checksum(data, field):
    words = bytearray(data)
    words[field:field + 4] = bytes(4)
    if len(words) % 2:
        words.append(0)
    total = sum(struct.unpack(f"<{len(words) // 2}H", words))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def manifest(data):
    """The text of resource type 24 (RT_MANIFEST), or None."""
    _, opt, plus, sections = pe_layout(data)
    rva, size = struct.unpack_from("<II", data, opt + (112 if plus else 96) + 2 * 8)
    if not size:
        return None

    def at(r):
        for vsize, vaddr, rsize, raw in sections:
            if vaddr <= r < vaddr + max(vsize, rsize):
                return raw + r - vaddr
        raise ValueError("resource outside every section")

    base = at(rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + offset + 16 + i * 8)
            yield ident, target

    for ident, target in entries(0):
        if ident != 24:
            continue
        node = target
        while node & 0x80000000:  # down to the first data entry
            node = next(entries(node & 0x7FFFFFFF))[1]
        data_rva, data_size = struct.unpack_from("<II", data, base + node)
        return data[at(data_rva):at(data_rva) + data_size].decode("utf-8", "replace")
    return None


def check_release_details(path, timestamp):
    faults = []
    data = open(path, "rb").read()
    pe, opt, _, _ = pe_layout(data)
    stamp = struct.unpack_from("<I", data, pe + 8)[0]
    if stamp != timestamp:
        faults.append(f"time stamp {stamp}, the release's is {timestamp}")
    stored = struct.unpack_from("<I", data, opt + 64)[0]
    want = expected_checksum(data, opt + 64)
    if stored != want:
        faults.append(f"checksum 0x{stored:08x}, the image's is 0x{want:08x}")
    if path.lower().endswith(".exe"):
        text = manifest(data)
        if text is None:
            faults.append("no application manifest")
        else:
            if not re.search(r'requestedExecutionLevel\s+level="asInvoker"', text):
                faults.append("the manifest does not ask for asInvoker")
            if "supportedOS" not in text:
                faults.append("the manifest lists no supported system")
    return faults


def check_image(readobj_tool, pdbutil, path):
    faults = []
    headers = readobj(readobj_tool, ["--file-headers"], path)
    x64 = "IMAGE_FILE_MACHINE_AMD64" in headers and "Magic: 0x20B" in headers
    if not x64 and ("IMAGE_FILE_MACHINE_I386" not in headers or "Magic: 0x10B" not in headers):
        faults.append("neither a PE32 i386 nor a PE32+ x86-64 image")
    # llvm-readobj names both the file's and the optional header's (DLL)
    # characteristics "Characteristics"; the file's come first.
    chars = [int(v, 16) for v in re.findall(r"^  Characteristics \[ \(0x([0-9A-Fa-f]+)\)", headers, re.M)]
    file_chars, dll_chars = (chars + [0, 0])[:2]
    wanted = [(0x40, "DYNAMIC_BASE (ASLR)"), (0x100, "NX_COMPAT (DEP)")]
    wanted.append((0x20, "HIGH_ENTROPY_VA (64-bit ASLR)") if x64 else (0x400, "NO_SEH"))
    for bit, what in wanted:
        if not dll_chars & bit:
            faults.append(f"DllCharacteristics lacks {what}")
    if file_chars & 0x1:
        faults.append("relocations stripped (IMAGE_FILE_RELOCS_STRIPPED)")
    m = re.search(r"BaseRelocationTableSize: 0x([0-9A-Fa-f]+)", headers)
    if not m or int(m.group(1), 16) == 0:
        faults.append("no base relocation table")
    if x64:
        m = re.search(r"ExceptionTableSize: 0x([0-9A-Fa-f]+)", headers)
        if not m or int(m.group(1), 16) == 0:
            faults.append("no unwind tables (empty exception directory, .pdata)")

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
        # i386 C names carry a leading underscore, x86-64 ones do not.
        prefix = "_" if x64 else "__"
        for sym, what in ((prefix + "_stack_chk_guard", "stack protector guard"),
                          (prefix + "_stack_chk_fail", "stack protector failure handler"),
                          (prefix + "_chk_fail", "_FORTIFY_SOURCE runtime")):
            if f"`{sym}`" not in publics:
                faults.append(f"{what} ({sym}) not linked")
    return faults


def main(argv):
    if len(argv) < 5:
        print(__doc__)
        return 2
    readobj_tool, pdbutil, timestamp, images = argv[1], argv[2], int(argv[3]), argv[4:]
    failed = False
    for path in images:
        faults = check_image(readobj_tool, pdbutil, path) + check_release_details(path, timestamp)
        for fault in faults:
            print(f"{os.path.basename(path)}: {fault}")
        if not faults:
            print(f"{os.path.basename(path)}: hardened")
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
