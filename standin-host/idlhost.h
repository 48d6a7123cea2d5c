// The stand-in host: a small host of our own that loads the module, dispatches
// routine calls as the real one does and records what the module tells it.
// It implements the host export API (interfaces/host/idl_export.h); this header is
// the side that tests and tools drive.
#pragma once

#include "host/idl_export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#ifdef IDLHOST_BUILD
#define IDLHOST_API __declspec(dllexport)
#else
#define IDLHOST_API __declspec(dllimport)
#endif
#else
#define IDLHOST_API __attribute__((visibility("default")))
#endif

namespace idlhost {

// One message as the host received it. Host errors of the stand-in's own
// (argument checks, conversions, allocations) have code kHostError.
inline constexpr int kHostError = -1000;
struct Message {
    std::string routine; // routine running when it was issued, "" outside a call
    int code = 0;        // IDL_M_GENERIC, a block code, or kHostError
    int action = 0;      // IDL_MSG_INFO, IDL_MSG_LONGJMP, ...
    std::string text;    // as the host prints it after "% " ("%N" becomes "ROUTINE: ")
    bool fromBlock = false;
};

// The ways a host can fail the module.
struct Faults {
    bool noBlock = false;        // IDL_MessageDefineBlock returns null
    bool failFunctions = false;  // IDL_SysRtnAdd(..., 1, ...) returns 0
    bool failProcedures = false; // IDL_SysRtnAdd(..., 0, ...) returns 0
    bool noArrayData = false;    // IDL_MakeTempArray returns no element data
    // Larger array requests fail as "Unable to allocate". By default there is
    // no limit: the host takes what the machine gives, and a request it
    // cannot have fails the same way.
    size_t memoryLimit = SIZE_MAX;
};

// Forget everything (routines, blocks, variables, temporaries, messages, exit
// handlers) and take the given faults. The loaded module file stays loaded.
IDLHOST_API void reset(const Faults &faults = {});

// Load the module file, as the host does, and call IDL_Load. Returns its
// result, or -1 when the file or its entry point cannot be found.
IDLHOST_API int load(const std::string &path);

// Unload the module file, as a host may do when it exits, without running the
// exit handlers. Call reset() first: the module's routines and handlers must
// not be called afterwards. Returns whether the file was loaded and is closed.
IDLHOST_API bool unloadModule(const std::string &path);

// Run the exit handlers, in the order they were registered, as the host does
// when it exits. Each handler runs once.
IDLHOST_API void exitHost();
IDLHOST_API int exitHandlerCount();

// Echo every message to stdout as the host prints it: "% " and the text, so
// "% text" for a generic message, "% ROUTINE: text" for a named one and
// "% ROUTINE:  text" for the module's "%N %s".
IDLHOST_API void setEcho(bool on);

// Argument variables: named variables owned by the host until reset().
IDLHOST_API IDL_VPTR undefinedVar();
IDLHOST_API IDL_VPTR stringVar(const std::string &s);
IDLHOST_API IDL_VPTR longVar(IDL_LONG v);
IDLHOST_API IDL_VPTR ulongVar(IDL_ULONG v);
IDLHOST_API IDL_VPTR floatVar(float v);
IDLHOST_API IDL_VPTR doubleVar(double v);
// A scalar of a numeric type code other than those above, its value as given.
IDLHOST_API IDL_VPTR scalarVar(int type, const IDL_ALLTYPES &value);

// Call a registered routine by name (functions first, then procedures).
// The argument count is checked against the routine table before dispatch.
struct Outcome {
    bool found = false;       // a routine of that name is registered
    bool abandoned = false;   // an error message (module's or host's) ended the call
    IDL_VPTR value = nullptr; // a function's result; owned by the caller until release()
    std::string error;        // text of the error that abandoned the call
};
IDLHOST_API Outcome call(const std::string &name, const std::vector<IDL_VPTR> &args);
IDLHOST_API void release(IDL_VPTR value);

// Registered routines, for checks against the module description file.
struct Routine {
    std::string name;
    bool function = false;
    unsigned min = 0, max = 0;
};
IDLHOST_API std::vector<Routine> routines();

// Messages received since reset() or clearMessages().
IDLHOST_API const std::vector<Message> &messages();
IDLHOST_API std::vector<std::string> texts(); // just the texts, in order
IDLHOST_API void clearMessages();

// Temporaries the host holds: made by the module and not yet freed, returned
// values handed to the caller and not yet released included.
IDLHOST_API size_t liveTemporaries();
IDLHOST_API int messageCode(const std::string &name); // code assigned to a message name, or 0

// Reading host values.
IDLHOST_API std::string text(IDL_VPTR v); // a scalar string
IDLHOST_API std::string text(const IDL_STRING &s);
IDLHOST_API long tagOffset(IDL_VPTR structVar, const std::string &tag); // -1: no such tag
IDLHOST_API size_t recordSize(IDL_VPTR structVar);
IDLHOST_API std::vector<std::string> tagNames(IDL_VPTR structVar);
IDLHOST_API int tagType(IDL_VPTR structVar, const std::string &tag);

// A field of record i of a structure array.
template <typename T> T field(IDL_VPTR v, size_t i, const std::string &tag) {
    return *reinterpret_cast<const T *>(v->value.s.arr->data + i * recordSize(v) +
                                        tagOffset(v, tag));
}
inline std::string fieldText(IDL_VPTR v, size_t i, const std::string &tag) {
    return text(field<IDL_STRING>(v, i, tag));
}

} // namespace idlhost
