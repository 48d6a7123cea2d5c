// The module frame: the load entry point, the message block, the routine
// tables, the exit handler and the three housekeeping routines.
#include "module/module.h"

#include "camera/pvapi.h"
#include "cameras/pool.h"
#include "host/report.h"

#include <cstdio>
#include <iterator>

IDL_MSG_BLOCK msgBlock = nullptr;

// ---------------------------------------------------------------- housekeeping

// Prints the camera library's version, major number first.
void qoraVersion(int, IDL_VPTR[], char *) {
    char msg[kShortMessage];
    uint32_t major = 0, minor = 0;
    PvVersion(&major, &minor);
    reportInfof(msg, sizeof msg, "Version is %d %d", int(major), int(minor));
}

// Shuts the camera library down; cameras stay in the pool and the exit
// handler stays registered.
void qoraUninitialize(int, IDL_VPTR[], char *) {
    PvUnInitialize();
}

// Self-test of the message block: prints both codes, then ends in an error.
IDL_VPTR testFun(int, IDL_VPTR[], char *) {
    char msg[kShortMessage];
    reportInfof(msg, sizeof msg, "Code of %s is %d", "QORA_GENERIC",
                IDL_MessageNameToCode(msgBlock, "QORA_GENERIC"));
    reportInfof(msg, sizeof msg, "Code of %s is %d", "QORA_UNPLUGGED",
                IDL_MessageNameToCode(msgBlock, "QORA_UNPLUGGED"));
    blockError("pippo");
}

static void IDL_CDECL exitHandler(void) {
    PvUnInitialize();
}

// ---------------------------------------------------------------- tables

static IDL_MSG_DEF messages[] = {
    {"QORA_GENERIC", "%N %s"},
    {"QORA_UNPLUGGED", "%NCamera was unplugged."},
};

static IDL_SYSFUN_DEF2 functions[] = {
    {{.fun = testFun}, "TESTFUN", 0, 65535, 0, nullptr},
    {{.fun = qoraAcquire}, "QORA_ACQUIRE", 2, 3, 0, nullptr},
    {{.fun = qoraList}, "QORA_LIST", 0, 0, 0, nullptr},
    {{.fun = qoraGetAttribute}, "QORA_GET_ATTRIBUTE", 2, 2, 0, nullptr},
    {{.fun = qoraListAttribute}, "QORA_LIST_ATTRIBUTE", 1, 1, 0, nullptr},
};

static IDL_SYSFUN_DEF2 procedures[] = {
    {{.pro = qoraVersion}, "QORA_VERSION", 0, 0, 0, nullptr},
    {{.pro = qoraOpen}, "QORA_OPEN", 1, 1, 0, nullptr},
    {{.pro = qoraClose}, "QORA_CLOSE", 1, 1, 0, nullptr},
    {{.pro = qoraSetAttribute}, "QORA_SET_ATTRIBUTE", 3, 3, 0, nullptr},
    {{.pro = qoraUninitialize}, "QORA_UNINITIALIZE", 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------- entry point

// Called once by the host after loading the module: 1 = loaded, 0 = refused.
// A failing step ends the load; what earlier steps did stays done.
int IDL_CDECL IDL_Load(void) {
    msgBlock = IDL_MessageDefineBlock("QORA", static_cast<int>(std::size(messages)), messages);
    if (!msgBlock) return 0;
    if (!IDL_SysRtnAdd(functions, 1, static_cast<int>(std::size(functions)))) return 0;
    if (!IDL_SysRtnAdd(procedures, 0, static_cast<int>(std::size(procedures)))) return 0;
    if (PvInitialize() != ePvErrSuccess) {
        reportInfo("Failed to initialize PvAPI");
        return 0;
    }
    poolInit();
    IDL_ExitRegister(exitHandler);
    return 1;
}
