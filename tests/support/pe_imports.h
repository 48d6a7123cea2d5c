// The import directory of a Windows image loaded into this process: where the
// tests find what the module imports, and from which DLL.
#pragma once

#include <windows.h>

// The image's first import descriptor; the list ends with one whose Name is 0.
inline IMAGE_IMPORT_DESCRIPTOR *importDescriptors(BYTE *base) {
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(
        base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    return reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
}
