#!/usr/bin/env bash
# Runs a Windows program under Wine, in the given Wine prefix, which is made
# on first use (one maker at a time, as tests start in parallel). Wine's own
# diagnostics are off unless WINEDEBUG says otherwise; its exit status is the
# program's.
# Usage: tools/wine-run.sh <prefix directory> <program.exe> [arguments...]
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <prefix directory> <program.exe> [arguments...]" >&2
    exit 2
fi
export WINEPREFIX=$1
shift
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No prompts to install Wine's .NET and HTML engines into the prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Wine's session, its server and system services, is started here with no
# input or output. Started by the program, it would hold the program's output
# open for seconds after the program ends, and whoever reads that output
# (ctest) would wait for it. It stays 10 s after the last program ends, so
# the programs of one test run share it. Nothing it runs keeps the lock.
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    if [ ! -f "$WINEPREFIX/.made" ]; then
        wineboot -i >/dev/null 2>&1 9>&- || {
            echo "$0: cannot make the Wine prefix $WINEPREFIX" >&2
            exit 1
        }
        wineserver -w 9>&-
        touch "$WINEPREFIX/.made"
    fi
    # Fails, doing nothing, while a server for the prefix is running.
    if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
        wineboot </dev/null >/dev/null 2>&1 9>&-
    fi
) 9>"$WINEPREFIX.lock"
exec wine "$@"
