// The module frame: module-wide state and the host routines it registers.
#pragma once

#include "host/idl_export.h"

// The host's handle of the "QORA" message block; set once by IDL_Load.
extern IDL_MSG_BLOCK msgBlock;

#ifdef _WIN32
#define QORA_EXPORT __declspec(dllexport)
#else
#define QORA_EXPORT __attribute__((visibility("default")))
#endif

// The load entry point, the module's only export.
extern "C" QORA_EXPORT int IDL_CDECL IDL_Load(void);

// Functions.
IDL_VPTR testFun(int argc, IDL_VPTR argv[], char *argk);
IDL_VPTR qoraAcquire(int argc, IDL_VPTR argv[], char *argk);
IDL_VPTR qoraList(int argc, IDL_VPTR argv[], char *argk);
IDL_VPTR qoraGetAttribute(int argc, IDL_VPTR argv[], char *argk);
IDL_VPTR qoraListAttribute(int argc, IDL_VPTR argv[], char *argk);

// Procedures.
void qoraVersion(int argc, IDL_VPTR argv[], char *argk);
void qoraOpen(int argc, IDL_VPTR argv[], char *argk);
void qoraClose(int argc, IDL_VPTR argv[], char *argk);
void qoraSetAttribute(int argc, IDL_VPTR argv[], char *argk);
void qoraUninitialize(int argc, IDL_VPTR argv[], char *argk);
