#!/usr/bin/env python3
"""Checks that every place naming the release's version names the same one.

Usage: CheckVersion.py VERSION HEADER CHANGELOG PC CONFIG_VERSION ARCHIVE_NAME IMAGE...

VERSION is the CMake project's version, the one the others derive from or
must repeat: the public header's REZIDODORA_ADAPTER_VERSION_* macros; the
change log's top section (a release's archive holds the change log of that
release, so its first "## " heading is the version, not "Unreleased"); the
pkg-config file's Version; the package version file's PACKAGE_VERSION; the
archive's name; each image's version resource (the fixed FILEVERSION and
PRODUCTVERSION and the FileVersion and ProductVersion strings).
"""
import re
import struct
import sys


def header_version(path):
    text = open(path, encoding="utf-8").read()
    parts = {}
    for name in ("MAJOR", "MINOR", "PATCH", "STRING"):
        m = re.search(rf'^#define REZIDODORA_ADAPTER_VERSION_{name} +"?([0-9.]+)"?\s*$', text, re.M)
        parts[name] = m.group(1) if m else None
    return parts


def changelog_version(path):
    for line in open(path, encoding="utf-8"):
        if line.startswith("## "):
            return line[3:].strip()
    return None


def resource_versions(path):
    """(fixed file version, fixed product version, FileVersion, ProductVersion) of an image."""
    data = open(path, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls, pms, pls = struct.unpack_from("<IIII", data, at + 8)

    def dotted(high, low):
        return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"

    def string(key):
        # A String block after the fixed part: key, NUL, padding to 4 bytes,
        # the value (UTF-16LE, NUL-terminated).
        k = (key + "\0").encode("utf-16-le")
        i = data.find(k, at)
        if i < 0:
            return None
        j = i + len(k)
        j += (-j) % 4
        end = data.find(b"\0\0", j)
        while end >= 0 and (end - j) % 2:
            end = data.find(b"\0\0", end + 1)
        return data[j:end].decode("utf-16-le")

    return dotted(ms, ls), dotted(pms, pls), string("FileVersion"), string("ProductVersion")


def main(argv):
    if len(argv) < 7:
        print(__doc__)
        return 2
    version, header, changelog, pc, config_version, archive_name = argv[1:7]
    images = argv[7:]
    faults = []
    parts = header_version(header)
    major, minor, patch = (version.split(".") + ["", "", ""])[:3]
    want = {"MAJOR": major, "MINOR": minor, "PATCH": patch, "STRING": version}
    for name, value in want.items():
        if parts[name] != value:
            faults.append(f"{header}: REZIDODORA_ADAPTER_VERSION_{name} is {parts[name]}, not {value}")
    top = changelog_version(changelog)
    if top is None or not re.fullmatch(re.escape(version) + r"( \(\d{4}-\d{2}-\d{2}\))?", top):
        faults.append(f"{changelog}: the top section is '## {top}', not '## {version}'")
    m = re.search(r"^Version: *(\S+)", open(pc, encoding="utf-8").read(), re.M)
    if not m or m.group(1) != version:
        faults.append(f"{pc}: Version is {m.group(1) if m else None}, not {version}")
    m = re.search(r'set\(PACKAGE_VERSION "([^"]*)"\)', open(config_version, encoding="utf-8").read())
    if not m or m.group(1) != version:
        faults.append(f"{config_version}: PACKAGE_VERSION is {m.group(1) if m else None}, not {version}")
    if not re.fullmatch(r"REZidodoraAdapter-" + re.escape(version) + r"-win(32|64)", archive_name):
        faults.append(f"the archive is named {archive_name}, not REZidodoraAdapter-{version}-<arch>")
    for image in images:
        got = resource_versions(image)
        wanted = (f"{version}.0", f"{version}.0", version, version)
        if got != wanted:
            faults.append(f"{image}: version resource (file, product, FileVersion, ProductVersion) is "
                          f"{got}, not {wanted}")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"version {version}: header, change log, pkg-config, package config, archive name and "
              f"{len(images)} version resources agree")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
