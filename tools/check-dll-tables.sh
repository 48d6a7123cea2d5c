#!/usr/bin/env bash
# Checks the export and import tables of the built 32-bit Windows module, so
# that it loads on a stock Windows with only the host and the camera library
# beside it:
#   - the only export is IDL_Load, by name;
#   - idl.dll is imported by name, only functions our idl.def declares;
#   - PvAPI.dll is imported by ordinal only, only ordinals our pvapi.def
#     assigns, and pvapi.def gives every operation the ordinal that
#     interfaces/camera/pvapi.h states for it;
#   - ws2_32 and kernel32 give only the functions listed below, msvcrt.dll
#     (the system C runtime) only the C functions listed below, and no other
#     DLL is imported (in particular no mingw runtime DLL);
#   - no delay-load imports and no thread-local storage;
#   - the entry point is the module's own do-nothing entry, and no static
#     constructors exist (the module is linked without start-up code, which
#     would be what runs them).
# Usage: tools/check-dll-tables.sh build/mingw/module/qora_dlm.dll
# OBJDUMP and NM name the toolchain's tools (default i686-w64-mingw32-*).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <qora_dlm.dll>" >&2
    exit 2
fi
dll=$1
interfaces=$(cd "$(dirname "$0")/../interfaces" && pwd)
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
nm=${NM:-i686-w64-mingw32-nm}

# What the module may import besides idl.dll and PvAPI.dll. The second line
# of the kernel32 and of the msvcrt entry is taken by the C runtime's own
# code: the toolchain's vsnprintf wrapper measures cut texts with
# _vscprintf, which looks msvcrt.dll's copy up at run time and falls back to
# one built on malloc. The module looks up PvAPI.dll's 64-bit operations
# with the same two kernel32 functions. memcpy and memset are imported only
# where the compiler does not inline them (unoptimised builds).
declare -A allowed=(
    [ws2_32.dll]="inet_addr inet_ntoa"
    [kernel32.dll]="Sleep GetProcessHeap HeapAlloc HeapFree
        GetModuleHandleW GetProcAddress"
    [msvcrt.dll]="_vsnprintf abort memcpy memset strcmp strncmp strncpy
        _errno free malloc realloc strlen"
)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
in_list() { # word words: whether the word is one of the blank-separated words
    local x
    for x in $2; do [ "$x" = "$1" ] && return 0; done
    return 1
}

[ -f "$dll" ] || { echo "FAIL: no such file: $dll" >&2; exit 1; }
headers=$("$objdump" -p "$dll")
grep -q 'file format pei-i386' <<<"$headers" || fail "$dll is not a 32-bit PE image"
grep -qE '^[[:space:]]+DLL$' <<<"$headers" || fail "$dll is not a DLL"

# ---------------------------------------------------------------- exports

# Every export address counts, so that exports by ordinal alone are seen too.
eat=$(awk '/^Number in:/ {n = 1} n && /Export Address Table/ {print $NF; exit}' <<<"$headers")
[ -n "$eat" ] && eat=$((16#$eat))
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
             t && /^[[:space:]]*\[/ {print $NF; next}
             t {exit}' <<<"$headers")
[ -n "$eat" ] || fail "no export table"
[ "${eat:-0}" = 1 ] || fail "$eat export addresses, expected 1"
[ "$names" = IDL_Load ] || fail "exported names: ${names//$'\n'/ }, expected IDL_Load alone"

# ---------------------------------------------------------------- imports

# One line per imported function: "<dll, lower case> name <name>" or
# "<dll> ordinal <number>".
imports=$(awk '
    /^[[:space:]]*DLL Name:/ {dll = tolower($3); next}
    /^[[:space:]]*vma:/ {next}
    dll != "" && /^[[:space:]]*$/ {dll = ""; next}
    dll != "" && NF >= 3 && $1 ~ /^[0-9a-f]+$/ {
        if ($3 == "<none>") print dll, "ordinal", $2; else print dll, "name", $3
    }' <<<"$headers")
[ -n "$imports" ] || fail "no imports found"

declared_idl=$(awk 'f && $1 ~ /^IDL_/ {print $1} /^EXPORTS/ {f = 1}' "$interfaces/host/idl.def")
# pvapi.def: "PvName@bytes @ordinal NONAME" lines, as "PvName ordinal".
def_ordinals=$(awk 'f && $1 ~ /^Pv/ {sub(/@.*/, "", $1); sub(/@/, "", $2); print $1, $2}
                    /^EXPORTS/ {f = 1}' "$interfaces/camera/pvapi.def" | sort)

while read -r lib kind what; do
    case $lib in
    idl.dll)
        if [ "$kind" != name ]; then
            fail "idl.dll import by ordinal $what"
        elif ! in_list "$what" "$declared_idl"; then
            fail "idl.dll import $what is not in idl.def"
        fi
        ;;
    pvapi.dll)
        if [ "$kind" != ordinal ]; then
            fail "PvAPI.dll import by name: $what"
        elif ! awk -v o="$what" '$2 == o {found = 1} END {exit !found}' <<<"$def_ordinals"; then
            fail "PvAPI.dll import of ordinal $what, which pvapi.def does not assign"
        fi
        ;;
    ws2_32.dll | kernel32.dll | msvcrt.dll)
        if [ "$kind" != name ]; then
            fail "$lib import by ordinal $what"
        elif ! in_list "$what" "${allowed[$lib]}"; then
            fail "$lib import $what is not allowed"
        fi
        ;;
    libgcc_s_* | libstdc++* | libwinpthread* | libgomp* | libssp*)
        fail "import from the mingw runtime DLL $lib: $what" ;;
    *)
        fail "import from $lib: $what" ;;
    esac
done <<<"$imports"

for lib in idl.dll pvapi.dll; do
    grep -q "^$lib " <<<"$imports" || fail "nothing imported from $lib"
done

# pvapi.def against the header: the same operations under the same ordinals.
header_ordinals=$(awk '
    /PVDECL Pv[A-Za-z0-9]+\(/ {name = $0; sub(/.*PVDECL /, "", name); sub(/\(.*/, "", name)}
    name != "" && /\/\* [0-9]+ \*\// {n = $0; sub(/.*\/\* /, "", n); sub(/ \*\/.*/, "", n); print name, n; name = ""}
    ' "$interfaces/camera/pvapi.h" | sort)
[ -n "$header_ordinals" ] || fail "no ordinals found in pvapi.h"
if [ "$header_ordinals" != "$def_ordinals" ]; then
    fail "pvapi.def and pvapi.h disagree (< header, > def):"
    diff <(echo "$header_ordinals") <(echo "$def_ordinals") | grep '^[<>]' >&2 || true
fi

# ---------------------------------------------------------------- directories

directory() { # index: the directory's size, hex
    awk -v i="$1" '$1 == "Entry" && $2 == i {print $4; exit}' <<<"$headers"
}
[ "$(directory d)" = 00000000 ] || fail "the DLL has delay-load imports"
[ "$(directory 9)" = 00000000 ] || fail "the DLL has thread-local storage"

# ---------------------------------------------------------------- start-up

symbols=$("$nm" "$dll" 2>/dev/null || true)
hex() { [ -n "$1" ] && echo $((16#$1)); }
address_of() { hex "$(awk -v s="$1" '$3 == s {print $1; exit}' <<<"$symbols")"; }
entry_rva=$(hex "$(awk '$1 == "AddressOfEntryPoint" {print $2}' <<<"$headers")")
image_base=$(hex "$(awk '$1 == "ImageBase" {print $2}' <<<"$headers")")
own_entry=$(address_of '_dllEntry@12')
ctors=$(address_of '___CTOR_LIST__')
dtors=$(address_of '___DTOR_LIST__')
if [ -z "$own_entry" ] || [ -z "$ctors" ] || [ -z "$dtors" ]; then
    fail "no symbols to check the entry point and constructors by (stripped?)"
else
    [ "$((image_base + entry_rva))" = "$own_entry" ] ||
        fail "the entry point is not _dllEntry@12"
    # An empty constructor list is its two end markers, 4 bytes each.
    [ "$((dtors - ctors))" = 8 ] ||
        fail "the DLL has static constructors, which nothing would run"
fi

if [ "$failures" -ne 0 ]; then
    echo "$dll: $failures check(s) failed" >&2
    exit 1
fi
echo "$dll: exports IDL_Load alone; imports $(wc -l <<<"$imports") functions, all allowed"
