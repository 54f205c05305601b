#!/bin/sh
# Linker launcher of the release binaries: runs the link command, then strips
# the DWARF sections that lld copies from the MinGW runtime libraries (the
# PDB beside the binary holds its debug information).
strip=$1
shift
out=
prev=
for arg in "$@"; do
    [ "$prev" = -o ] && out=$arg
    prev=$arg
done
"$@" || exit
exec "$strip" --strip-debug "$out"
