#!/usr/bin/env python3
"""Checks that THIRD-PARTY-NOTICES covers every runtime linked into the
release binaries.

Usage: CheckNotices.py NOTICES SYSROOT BUILD_DIR RECORD...

Each RECORD is IMAGE.link-inputs, the verbose output of the image's link:
the files the linker read ("Reading /path") and the archive members it
loaded ("Loaded lib.a(member)"). Every object file and every archive with a
loaded member that is not the project's own (inside BUILD_DIR) must belong
to a known runtime, and that runtime's section ("== name ==") must be in
NOTICES.
"""
import os
import re
import sys

# Which runtime a file of the link belongs to: (file name, where, runtime).
# "sysroot" means the MinGW-w64 sysroot's lib directory, "any" anywhere.
RUNTIMES = [
    (r"lib(stdc\+\+|supc\+\+|gcc|gcc_eh|ssp|ssp_nonshared)\.a|crt(begin|end)\.o", "any", "GCC runtime libraries"),
    (r"libwinpthread\.a", "any", "winpthreads"),
    (r"libclang_rt\..*", "any", "compiler-rt"),
    (r"lib[A-Za-z0-9_+-]+\.a|(dll)?crt2\.o|crt[A-Za-z0-9_]*\.o", "sysroot", "MinGW-w64 runtime"),
]


def runtime_of(path, sysroot_lib):
    name = os.path.basename(path)
    for pattern, where, runtime in RUNTIMES:
        if re.fullmatch(pattern, name) and (where == "any" or os.path.dirname(path) == sysroot_lib):
            return runtime
    return None


def linked_files(record, build_dir):
    """The toolchain's files that contributed to the image: object files read
    directly, and archives of which a member was loaded."""
    read, loaded = [], set()
    for line in open(record, encoding="utf-8", errors="replace"):
        m = re.search(r": Reading (\S+)$", line.rstrip("\n"))
        if m and "(" not in m.group(1):
            read.append(m.group(1))
        m = re.search(r": Loaded ([^ (]+)\(", line)
        if m:
            loaded.add(m.group(1))
    files = []
    for path in read:
        if not os.path.isabs(path) or os.path.realpath(path).startswith(os.path.realpath(build_dir) + os.sep):
            continue  # the project's own objects and libraries
        if path.endswith(".a") and os.path.basename(path) not in loaded:
            continue  # searched, nothing taken
        files.append(path)
    if not read:
        raise SystemExit(f"{record}: no 'Reading' lines: not a verbose link record")
    return files


def main(argv):
    if len(argv) < 5:
        print(__doc__)
        return 2
    notices_path, sysroot, build_dir, records = argv[1], argv[2], argv[3], argv[4:]
    notices = open(notices_path, encoding="utf-8").read()
    sections = set(re.findall(r"^== (.+) ==$", notices, re.M))
    sysroot_lib = os.path.join(sysroot, "lib")
    faults = []
    for record in records:
        image = os.path.basename(record).replace(".link-inputs", "")
        used = {}
        for path in linked_files(record, build_dir):
            runtime = runtime_of(path, sysroot_lib)
            if runtime is None:
                faults.append(f"{image}: links {path}, which belongs to no known runtime")
            else:
                used.setdefault(runtime, []).append(os.path.basename(path))
        for runtime, files in sorted(used.items()):
            if runtime not in sections:
                faults.append(f"{image}: links {', '.join(sorted(files))} ({runtime}); "
                              f"{os.path.basename(notices_path)} has no section '== {runtime} =='")
        print(f"{image}: " + "; ".join(f"{r}: {' '.join(sorted(f))}" for r, f in sorted(used.items())))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
