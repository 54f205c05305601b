#!/usr/bin/env python3
"""Runs clang-tidy (with the root .clang-tidy) on the sources of a build's
compile database that lie under the given folders, and fails on any finding.

clang_tidy_check.py CLANG_TIDY BUILD_DIR SOURCE_DIR JOBS [--exclude FOLDER]... FOLDER...

Folders are relative to SOURCE_DIR; a file under a "tests" folder of one of
them is left out (the tests are not held to these checks), and so are
assembly sources. Exit status: 0
clean, 1 findings, 2 usage or a missing compile database, 77 (the test is
skipped) when CLANG_TIDY is not a program.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys


def main(argv):
    if len(argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    tidy, build, source, jobs = argv[1], argv[2], os.path.realpath(argv[3]), int(argv[4])
    include, exclude = [], []
    rest = argv[5:]
    while rest:
        if rest[0] == "--exclude" and len(rest) > 1:
            exclude.append(rest[1])
            rest = rest[2:]
        else:
            include.append(rest[0])
            rest = rest[1:]
    if not shutil.which(tidy):
        print(f"clang-tidy not found ({tidy}): the lint is skipped; install the clang-tidy package",
              file=sys.stderr)
        return 77
    database = os.path.join(build, "compile_commands.json")
    if not os.path.exists(database):
        print(f"no compile database at {database} (CMAKE_EXPORT_COMPILE_COMMANDS)", file=sys.stderr)
        return 2

    def under(rel, folders):
        return any(rel == f or rel.startswith(f.rstrip("/") + "/") for f in folders)

    files = set()
    with open(database, encoding="utf-8") as f:
        for entry in json.load(f):
            path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
            rel = os.path.relpath(path, source)
            if rel.startswith("..") or not under(rel, include) or under(rel, exclude):
                continue
            if "tests" in rel.split(os.sep)[:-1]:
                continue
            if rel.endswith((".S", ".s")):
                continue  # assembly: nothing for clang-tidy to read
            files.add(rel)
    if not files:
        print(f"no sources under {' '.join(include)} in {database}", file=sys.stderr)
        return 2

    def run(rel):
        done = subprocess.run([tidy, "-p", build, "--quiet", "--warnings-as-errors=*", os.path.join(source, rel)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=source)
        return rel, done.returncode, done.stdout

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(jobs, 1)) as pool:
        for rel, code, out in pool.map(run, sorted(files)):
            if code != 0:
                failed.append(rel)
                findings = [line for line in out.splitlines() if "warnings generated" not in line]
                print(f"== {rel}\n" + "\n".join(findings))
    print(f"clang-tidy: {len(files)} files, {len(failed)} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
