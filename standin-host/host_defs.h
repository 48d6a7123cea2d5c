// The values the stand-in host acts upon, written here from the host's own
// definitions: type codes, variable flags, message codes and actions, the
// array initialisation codes. The module's declarations (host/idl_export.h)
// give this host only the layouts they share, never a value it interprets,
// so a wrong value there changes what the module asks for and not what this
// host does with it. Included by the host's implementation alone, which
// these #undefs keep off the module's names for the same values.
#pragma once

#include "host/idl_export.h"

namespace hostdef {

// Type codes.
inline constexpr int TYP_UNDEF = 0;
inline constexpr int TYP_BYTE = 1;
inline constexpr int TYP_INT = 2;
inline constexpr int TYP_LONG = 3;
inline constexpr int TYP_FLOAT = 4;
inline constexpr int TYP_DOUBLE = 5;
inline constexpr int TYP_COMPLEX = 6;
inline constexpr int TYP_STRING = 7;
inline constexpr int TYP_STRUCT = 8;
inline constexpr int TYP_DCOMPLEX = 9;
inline constexpr int TYP_PTR = 10;
inline constexpr int TYP_OBJREF = 11;
inline constexpr int TYP_UINT = 12;
inline constexpr int TYP_ULONG = 13;
inline constexpr int TYP_LONG64 = 14;
inline constexpr int TYP_ULONG64 = 15;

// Variable flags.
inline constexpr int V_CONST = 1;
inline constexpr int V_TEMP = 2;
inline constexpr int V_ARR = 4;
inline constexpr int V_FILE = 8;
inline constexpr int V_DYNAMIC = 16;
inline constexpr int V_STRUCT = 32;
inline constexpr int V_NOT_SCALAR = V_ARR | V_FILE | V_STRUCT;

inline constexpr int MAX_ARRAY_DIM = 8;

// Initialisation codes of IDL_MakeTempArray and IDL_MakeTempVector.
inline constexpr int ARR_INI_ZERO = 0;
inline constexpr int ARR_INI_NOP = 1;
inline constexpr int ARR_INI_INDEX = 2;
inline constexpr int ARR_INI_TEST = 3;

// Message actions.
inline constexpr int MSG_RET = 0;
inline constexpr int MSG_EXIT = 1;
inline constexpr int MSG_LONGJMP = 2;
inline constexpr int MSG_IO_LONGJMP = 3;
inline constexpr int MSG_INFO = 4;

// The host's generic messages: "%s", and "%N%s" with the routine's name.
inline constexpr int M_GENERIC = -1;
inline constexpr int M_NAMED_GENERIC = -2;

} // namespace hostdef

#undef IDL_TYP_UNDEF
#undef IDL_TYP_BYTE
#undef IDL_TYP_INT
#undef IDL_TYP_LONG
#undef IDL_TYP_FLOAT
#undef IDL_TYP_DOUBLE
#undef IDL_TYP_COMPLEX
#undef IDL_TYP_STRING
#undef IDL_TYP_STRUCT
#undef IDL_TYP_DCOMPLEX
#undef IDL_TYP_PTR
#undef IDL_TYP_OBJREF
#undef IDL_TYP_UINT
#undef IDL_TYP_ULONG
#undef IDL_TYP_LONG64
#undef IDL_TYP_ULONG64
#undef IDL_V_CONST
#undef IDL_V_TEMP
#undef IDL_V_ARR
#undef IDL_V_FILE
#undef IDL_V_DYNAMIC
#undef IDL_V_STRUCT
#undef IDL_V_NOT_SCALAR
#undef IDL_ARR_INI_ZERO
#undef IDL_ARR_INI_NOP
#undef IDL_ARR_INI_INDEX
#undef IDL_ARR_INI_TEST
#undef IDL_MAX_ARRAY_DIM
#undef IDL_MSG_RET
#undef IDL_MSG_EXIT
#undef IDL_MSG_LONGJMP
#undef IDL_MSG_IO_LONGJMP
#undef IDL_MSG_INFO
#undef IDL_M_GENERIC
#undef IDL_M_NAMED_GENERIC
