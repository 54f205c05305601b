#!/bin/sh
# Test emulator for the windows flavour: runs a Windows program under Wine in
# the build tree's private prefix. ./run keeps a wineserver up around a test
# run; without one, each call pays Wine's start-up. winedbg is disabled so a
# crashing test fails at once instead of waiting in the debugger, and Wine's
# menu builder is off so that a new prefix writes nothing under $HOME.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# A prefix counts as made once wineboot succeeded (.rez-ready): Wine's own
# registry files can be missing for a moment while its server rewrites them.
# flock -o: Wine's background processes outlive wineboot and must not inherit
# the lock, or every later caller waits for them.
if [ ! -f "$prefix/.rez-ready" ]; then
    mkdir -p "$prefix"
    flock -o "$prefix.lock" sh -c '[ -f "$WINEPREFIX/.rez-ready" ] || { wineboot -i && touch "$WINEPREFIX/.rez-ready"; }' </dev/null >/dev/null 2>&1
fi
exec wine "$@"
