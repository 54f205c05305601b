#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES from the toolchain's own copyright files.

Usage: MakeNotices.py OUTPUT [MINGW_COPYRIGHT GCC_COPYRIGHT GPL3]
Defaults are the Debian files of the MinGW-w64 and GCC cross packages this
project builds with. The MinGW-w64 file is machine-readable (paragraphs of
Files, Copyright, License); the GCC file is prose, cut at its own headings.
Run it again when the toolchain changes, and commit the result.
"""
import re
import sys

MINGW = "/usr/share/doc/mingw-w64-common/copyright"
GCC = "/usr/share/doc/gcc-mingw-w64-base/copyright"
GPL3 = "/usr/share/common-licenses/GPL-3"

# The runtimes, as CheckNotices.py names them: heading, what of the link it
# covers, and which source files of the MinGW-w64 tree belong to it.
MINGW_RUNTIME = "MinGW-w64 runtime"
WINPTHREADS = "winpthreads"
GCC_RUNTIME = "GCC runtime libraries"


def paragraphs(text):
    paras = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.split("\n"):
            if not line.strip():
                continue
            m = re.match(r"^([A-Za-z-]+):\s?(.*)$", line)
            if m and not line.startswith((" ", "\t")):
                key = m.group(1)
                fields[key] = [m.group(2)]
            elif key:
                fields[key].append(line)
        if fields:
            paras.append(fields)
    return paras


def mingw_sections(path):
    paras = paragraphs(open(path, encoding="utf-8").read())
    standalone = {p["License"][0]: p["License"][1:] for p in paras
                  if "License" in p and "Files" not in p and len(p["License"]) > 1}
    crt, threads = [], []
    for p in paras:
        if "Files" not in p or "License" not in p:
            continue
        files = " ".join(p["Files"]).split()
        if files == ["*"] or any(f.startswith("mingw-w64-crt/") for f in files):
            into = crt
        elif any(f.startswith("mingw-w64-libraries/winpthreads/") and "/tests_" not in f for f in files):
            into = threads
        else:
            continue
        name = p["License"][0]
        body = p["License"][1:]
        if not body:
            body = []
            for part in re.split(r"\s+and\s+", name):
                body += standalone.get(part, [f" (the {part} licence)"]) + [" ."]
            body = body[:-1]
        text = ["Files: " + "\n       ".join(f for f in files),
                "Copyright: " + "\n           ".join(x.strip() for x in p.get("Copyright", [""])),
                "License: " + name]
        text += [("" if line.strip() == "." else line[1:] if line.startswith(" ") else line) for line in body]
        into.append("\n".join(text))
    return crt, threads


def between(text, start, end):
    a = text.index(start)
    b = text.index(end, a)
    return text[a:b].rstrip() + "\n"


def main(argv):
    out = argv[1]
    mingw, gcc, gpl3 = (argv[2:5] + [MINGW, GCC, GPL3][len(argv[2:5]):])
    crt, threads = mingw_sections(mingw)
    gcc_text = open(gcc, encoding="utf-8").read()
    statement = between(gcc_text, "GCC is Copyright", "The libbacktrace library")
    exception = between(gcc_text, "GCC RUNTIME LIBRARY EXCEPTION", "libquadmath/")
    rule = "=" * 76
    parts = [
        "THIRD-PARTY NOTICES\n\n"
        "REZidodoraAdapter.dll and the executables of this release link these\n"
        "runtimes statically. Their licences follow, taken from the toolchain's\n"
        "copyright files (Debian's MinGW-w64 and GCC cross packages):\n\n"
        f"  {MINGW_RUNTIME}: startup code, libmingw32, libmingwex, libmsvcrt,\n"
        "      libmoldname and the system import libraries\n"
        f"  {WINPTHREADS}: libwinpthread (POSIX threads for std::thread and std::mutex)\n"
        f"  {GCC_RUNTIME}: libstdc++, libgcc, libgcc_eh, libssp, crtbegin/crtend\n\n"
        "Only the parts of the MinGW-w64 tree that these libraries are built from\n"
        "are listed (its headers and tools are not part of any binary).\n",
        f"{rule}\n== {MINGW_RUNTIME} ==\n{rule}\n\n" + "\n\n".join(crt) + "\n",
        f"{rule}\n== {WINPTHREADS} ==\n{rule}\n\n" + "\n\n".join(threads) + "\n",
        f"{rule}\n== {GCC_RUNTIME} ==\n{rule}\n\n"
        "libstdc++, libgcc, libgcc_eh and libssp are covered by the GNU General\n"
        "Public License version 3 with the GCC Runtime Library Exception 3.1,\n"
        "which permits conveying the combined program under terms of your\n"
        "choice. The statement, the exception and the licence follow.\n\n"
        + statement + "\n" + exception + "\n" + open(gpl3, encoding="utf-8").read(),
    ]
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    if len(sys.argv) not in (2, 5):
        raise SystemExit(__doc__)
    main(sys.argv)
