#!/bin/sh
# Test emulator for the windows flavour: runs a Windows program under Wine in
# the build tree's private prefix. ./run keeps a wineserver up around a test
# run; without one, each call pays Wine's start-up. winedbg is disabled so a
# crashing test fails at once instead of waiting in the debugger, and Wine's
# menu builder is off so that a new prefix writes nothing under $HOME.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot -i' </dev/null >/dev/null 2>&1
fi
exec wine "$@"
