#!/usr/bin/env python3
"""Checks that every C and C++ file the repository tracks is laid out as the
root .clang-format says, and names the files that are not.

clang_format_check.py CLANG_FORMAT SOURCE_DIR

Exit status: 0 formatted, 1 some file is not, 77 (the test is skipped) when
CLANG_FORMAT is not a program or SOURCE_DIR is not a git checkout.
"""
import shutil
import subprocess
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool, source = argv[1], argv[2]
    if not shutil.which(tool):
        print(f"clang-format not found ({tool}): the check is skipped", file=sys.stderr)
        return 77
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        print("not a git checkout: the check is skipped", file=sys.stderr)
        return 77
    files = [f for f in listed.stdout.decode().split("\0") if f.endswith(SUFFIXES)]
    unformatted = []
    for start in range(0, len(files), 50):
        batch = files[start:start + 50]
        run = subprocess.run([tool, "--dry-run", "--Werror"] + batch, cwd=source,
                             capture_output=True, text=True)
        if run.returncode != 0:
            names = {line.split(":", 1)[0] for line in run.stderr.splitlines()
                     if ": error:" in line}
            unformatted.extend(sorted(names) or batch)
    for name in unformatted:
        print(f"{name}: not formatted (clang-format -i {name})")
    print(f"{len(files)} files checked, {len(unformatted)} not formatted")
    return 1 if unformatted else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
