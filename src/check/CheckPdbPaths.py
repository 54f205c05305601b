#!/usr/bin/env python3
"""Checks that a PDB names every source file under the release's prefix.

Usage: CheckPdbPaths.py PDBUTIL PREFIX PDB...

Lists the source files of every module of each PDB (llvm-pdbutil dump
--files) and fails on any file name that is not under PREFIX (for example
C:\\REZidodoraAdapter-1.1.0\\, compared without regard to the kind of slash):
the project's sources and the runtime's headers inlined into its code alike,
so that no path of the build machine is left in a released PDB.
"""
import re
import subprocess
import sys


def source_files(pdbutil, pdb):
    out = subprocess.run([pdbutil, "dump", "--files", pdb], check=True, capture_output=True,
                         text=True).stdout
    # "- (MD5: ...) C:\path\file.cpp" or "- (None: ) /path/file.h", one per file of a module.
    return sorted({m.group(1) for m in re.finditer(r"^\s*- \([^)]*\) (.+?)\s*$", out, re.M)})


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    pdbutil, prefix, pdbs = argv[1], argv[2].replace("/", "\\").rstrip("\\") + "\\", argv[3:]
    failed = False
    for pdb in pdbs:
        files = source_files(pdbutil, pdb)
        unmapped = [f for f in files if not f.replace("/", "\\").startswith(prefix)]
        if not files:
            print(f"{pdb}: lists no source file")
            failed = True
        for f in unmapped:
            print(f"{pdb}: source file not under {prefix}: {f}")
        failed = failed or bool(unmapped)
        if files and not unmapped:
            print(f"{pdb}: all {len(files)} source files under {prefix}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
