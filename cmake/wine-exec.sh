#!/bin/sh
# Test emulator of the windows flavours: runs a Windows program under Wine in
# the build tree's private prefix, win32 (32-bit programs, the wine loader) or
# win64 (64-bit and 32-bit programs, the wine64 loader). ./run keeps a
# wineserver up around a test run; without one, each call pays Wine's
# start-up. winedbg is disabled so a crashing test fails at once instead of
# waiting in the debugger, and Wine's menu builder is off so that a new
# prefix writes nothing under $HOME.
# Usage: wine-exec.sh win32|win64 PREFIX PROGRAM [ARGS...]
arch=$1
prefix=$2
shift 2
export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# Debian's wine command always takes the 32-bit loader when wine32 is
# installed; a 64-bit prefix needs the 64-bit one (which starts 32-bit
# programs through the 32-bit loader itself).
loader=wine
if [ "$arch" = win64 ]; then
    loader=${REZ_WINE64:-/usr/lib/wine/wine64}
    export WINELOADER="$loader"
fi
# A prefix counts as made once wineboot succeeded (.rez-ready): Wine's own
# registry files can be missing for a moment while its server rewrites them.
# flock -o: Wine's background processes outlive wineboot and must not inherit
# the lock, or every later caller waits for them.
if [ ! -f "$prefix/.rez-ready" ]; then
    mkdir -p "$prefix"
    flock -o "$prefix.lock" sh -c '[ -f "$WINEPREFIX/.rez-ready" ] || { "$0" wineboot -i && touch "$WINEPREFIX/.rez-ready"; }' "$loader" </dev/null >/dev/null 2>&1
fi
# A program that failed without writing a byte to its standard output never
# started (every test program writes its first line at once): under load the
# loader rarely gives up like that within milliseconds. It is started once
# more; a program that really fails fails the same way again.
out=$(mktemp) || exit 1
"$loader" "$@" >"$out"
rc=$?
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
    echo "wine-exec: $1 ended with $rc before writing anything; started once more" >&2
    "$loader" "$@" >"$out"
    rc=$?
fi
cat "$out"
rm -f "$out"
exit "$rc"
