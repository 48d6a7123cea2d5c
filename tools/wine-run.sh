#!/usr/bin/env bash
# Runs a Windows program under Wine, in the given Wine prefix, which is made
# on first use (one maker at a time, as tests start in parallel). Wine's own
# diagnostics are off unless WINEDEBUG says otherwise.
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

ready=$WINEPREFIX/.made
if [ ! -f "$ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$ready" ]; then
            wineboot -i >/dev/null 2>&1 || {
                echo "$0: cannot make the Wine prefix $WINEPREFIX" >&2
                exit 1
            }
            wineserver -w
            touch "$ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
