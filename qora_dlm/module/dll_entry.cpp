// The DLL's entry point on Windows. The module is linked without the C
// runtime's start-up code: it has no static constructors or destructors and
// keeps no per-thread state, so there is nothing to do when a process or
// thread attaches or detaches. Its work starts when the host calls IDL_Load.
#include "module/platform.h"

extern "C" BOOL WINAPI dllEntry(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
