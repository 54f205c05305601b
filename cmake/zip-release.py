#!/usr/bin/env python3
"""Rewrites a release zip so that its bytes depend on its content alone.

Usage: zip-release.py ZIP EPOCH          rewrites ZIP
       zip-release.py --check ZIP EPOCH  fails unless every entry of ZIP has that time alone

Every entry gets the time EPOCH (the release commit's, as the images' time
stamps), in the zip's DOS time as UTC and in no other field: the extra
fields that carry access and change times and owner ids (which differ from
one build to the next) are left out. Entries come in name order (a folder
before what it holds), compressed alike, with their permission bits kept.
"""
import os
import sys
import time
import zipfile


def check(path, epoch):
    when = time.gmtime(epoch - epoch % 2)[:6]  # DOS time counts in 2-second steps
    faults = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.date_time != when:
                faults.append(f"{info.filename}: time {info.date_time}, the release's is {when}")
            if info.extra:
                faults.append(f"{info.filename}: extra fields {info.extra.hex()} (times, owners)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        return check(argv[2], int(argv[3]))
    if len(argv) != 3:
        print(__doc__)
        return 2
    path, epoch = argv[1], int(argv[2])
    if epoch < 315532800:  # 1980-01-01, the first time a zip can hold
        print(f"zip-release.py: no release time ({epoch})")
        return 1
    when = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(path) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    entries.sort(key=lambda e: e[0].filename)
    temp = path + ".tmp"
    with zipfile.ZipFile(temp, "w") as target:
        for info, data in entries:
            out = zipfile.ZipInfo(info.filename, date_time=when)
            out.create_system = 3  # Unix: the permission bits below are read
            out.external_attr = info.external_attr
            if info.is_dir():
                out.compress_type = zipfile.ZIP_STORED
            else:
                out.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(out, data, compresslevel=9)
    os.replace(temp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
