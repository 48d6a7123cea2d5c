// The camera library's signed 64-bit attribute operations, where it has
// them. The Linux build binds them with the rest; on Windows they are looked
// up by name in the PvAPI.dll the module bound, since the vendor's library
// did not always have them. Null: this library has no such operation.
#pragma once

#include "camera/pvapi.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef _WIN32
template <typename Entry> inline Entry libraryEntry(const char *name) {
    HMODULE library = GetModuleHandleW(L"PvAPI.dll");
    return library
               ? reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(library, name)))
               : nullptr;
}
inline tPvAttrInt64Get int64Getter() {
    return libraryEntry<tPvAttrInt64Get>("PvAttrInt64Get");
}
inline tPvAttrInt64Set int64Setter() {
    return libraryEntry<tPvAttrInt64Set>("PvAttrInt64Set");
}
#else
inline tPvAttrInt64Get int64Getter() {
    return PvAttrInt64Get;
}
inline tPvAttrInt64Set int64Setter() {
    return PvAttrInt64Set;
}
#endif
