#!/bin/sh
# Linker launcher of the release binaries: release-link.sh STRIP PYTHON3 PDB
# LINK-COMMAND... Runs the link command, strips the DWARF sections that lld
# copies from the MinGW runtime libraries (the PDB holds the debug
# information), then gives image and PDB a GUID that depends on the image
# alone (see pdb-guid.py).
strip=$1 python=$2 pdb=$3
shift 3
out=
prev=
for arg in "$@"; do
    [ "$prev" = -o ] && out=$arg
    prev=$arg
done
"$@" || exit
"$strip" --strip-debug "$out" || exit
exec "$python" "$(dirname "$0")/pdb-guid.py" "$out" "$pdb"
