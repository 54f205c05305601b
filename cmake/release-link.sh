#!/bin/sh
# Linker launcher of the release binaries: release-link.sh STRIP PYTHON3 PDB
# LINK-COMMAND... Runs the link command, strips the DWARF sections that lld
# copies from the MinGW runtime libraries (the PDB holds the debug
# information), then gives image and PDB a GUID that depends on the image
# alone and sets the image's checksum (see pdb-guid.py).
# The link runs verbosely: the linker's command line and every file and
# archive member it read are kept in IMAGE.link-inputs, which the notices
# check reads to find every runtime linked into the image; warnings and
# errors pass through.
strip=$1 python=$2 pdb=$3
shift 3
out=
prev=
for arg in "$@"; do
    [ "$prev" = -o ] && out=$arg
    prev=$arg
done
"$@" -v -Wl,--verbose 2>"$out.link-inputs"
status=$?
# The compiler's and the linker's own diagnostics, as a plain link shows them;
# after a failed link everything but the list of inputs.
if [ $status = 0 ]; then
    grep -E '^[^ ]*: warning: |^>>> ' "$out.link-inputs" >&2
else
    grep -v -E ': (Reading|Loaded) |: Processing section |, SectionID: ' "$out.link-inputs" >&2
    exit $status
fi
"$strip" --strip-debug "$out" || exit
exec "$python" "$(dirname "$0")/pdb-guid.py" "$out" "$pdb"
