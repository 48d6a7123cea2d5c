/*
 * The host's C export API, as far as this module uses it: our own declarations,
 * written from the host's public interface description, under the host's names
 * and with its binary layouts on 32-bit Windows and 64-bit Linux.
 *
 * Text parameters that the host only reads are declared const char *; the host
 * declares some of them char *, which is the same at the binary level.
 */
#ifndef QORA_IDL_EXPORT_H
#define QORA_IDL_EXPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define IDL_CDECL __cdecl
#else
#define IDL_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char UCHAR;
typedef short IDL_INT;
typedef unsigned short IDL_UINT;
typedef int IDL_LONG;
typedef unsigned int IDL_ULONG;
typedef long long IDL_LONG64;
typedef unsigned long long IDL_ULONG64;
typedef ptrdiff_t IDL_MEMINT; /* 32 bits on 32-bit platforms, 64 on 64-bit */
typedef IDL_LONG64 IDL_FILEINT;
typedef IDL_ULONG IDL_HVID;

/* Type codes. */
#define IDL_TYP_UNDEF 0
#define IDL_TYP_BYTE 1
#define IDL_TYP_INT 2
#define IDL_TYP_LONG 3
#define IDL_TYP_FLOAT 4
#define IDL_TYP_DOUBLE 5
#define IDL_TYP_COMPLEX 6
#define IDL_TYP_STRING 7
#define IDL_TYP_STRUCT 8
#define IDL_TYP_DCOMPLEX 9
#define IDL_TYP_PTR 10
#define IDL_TYP_OBJREF 11
#define IDL_TYP_UINT 12
#define IDL_TYP_ULONG 13
#define IDL_TYP_LONG64 14
#define IDL_TYP_ULONG64 15

/* Variable flags. */
#define IDL_V_CONST 1
#define IDL_V_TEMP 2
#define IDL_V_ARR 4
#define IDL_V_FILE 8
#define IDL_V_DYNAMIC 16
#define IDL_V_STRUCT 32
#define IDL_V_NOT_SCALAR (IDL_V_ARR | IDL_V_FILE | IDL_V_STRUCT)

/* Initialisation codes of IDL_MakeTempArray and IDL_MakeTempVector. */
#define IDL_ARR_INI_ZERO 0  /* zero the data */
#define IDL_ARR_INI_NOP 1   /* leave the data as it is */
#define IDL_ARR_INI_INDEX 2 /* each element holds its index */
#define IDL_ARR_INI_TEST 3

#define IDL_MAX_ARRAY_DIM 8

/* Message actions. */
#define IDL_MSG_RET 0
#define IDL_MSG_EXIT 1
#define IDL_MSG_LONGJMP 2
#define IDL_MSG_IO_LONGJMP 3
#define IDL_MSG_INFO 4

/* The host's generic messages: IDL_M_GENERIC has the format "%s", printed
   without the routine's name; IDL_M_NAMED_GENERIC has "%N%s", the routine's
   name in front. In any format "%N" stands for the routine's name and ": ". */
#define IDL_M_GENERIC (-1)
#define IDL_M_NAMED_GENERIC (-2)

/* A host string slot: 12 bytes on 32-bit platforms. */
typedef int IDL_STRING_SLEN_T;
typedef struct {
    IDL_STRING_SLEN_T slen; /* length, 0 = empty */
    short stype;
    char *s;
} IDL_STRING;

typedef struct {
    float r, i;
} IDL_COMPLEX;
typedef struct {
    double r, i;
} IDL_DCOMPLEX;

typedef IDL_MEMINT IDL_ARRAY_DIM[IDL_MAX_ARRAY_DIM];
typedef void(IDL_CDECL *IDL_ARRAY_FREE_CB)(UCHAR *data);

typedef struct {
    IDL_MEMINT elt_len; /* bytes per element */
    IDL_MEMINT arr_len; /* bytes in all */
    IDL_MEMINT n_elts;
    UCHAR *data;
    UCHAR n_dim;
    UCHAR flags;
    short file_unit;
    IDL_ARRAY_DIM dim;
    IDL_ARRAY_FREE_CB free_cb;
    IDL_FILEINT offset;
    IDL_MEMINT data_guard;
} IDL_ARRAY;

typedef struct _idl_structure *IDL_StructDefPtr;

typedef struct {
    IDL_ARRAY *arr;
    IDL_StructDefPtr sdef;
} IDL_SREF;

typedef union {
    UCHAR c;
    IDL_INT i;
    IDL_UINT ui;
    IDL_LONG l;
    IDL_ULONG ul;
    IDL_LONG64 l64;
    IDL_ULONG64 ul64;
    float f;
    double d;
    IDL_COMPLEX cmp;
    IDL_DCOMPLEX dcmp;
    IDL_STRING str;
    IDL_ARRAY *arr;
    IDL_SREF s;
    IDL_HVID hvid;
    IDL_MEMINT memint;
} IDL_ALLTYPES;

typedef struct {
    UCHAR type;
    UCHAR flags;
    UCHAR flags2;
    IDL_ALLTYPES value;
} IDL_VARIABLE;
typedef IDL_VARIABLE *IDL_VPTR;

/* Routine table entry. */
typedef IDL_VPTR(IDL_CDECL *IDL_SYSRTN_FUN)(int argc, IDL_VPTR argv[], char *argk);
typedef void(IDL_CDECL *IDL_SYSRTN_PRO)(int argc, IDL_VPTR argv[], char *argk);
typedef void(IDL_CDECL *IDL_SYSRTN_GENERIC)(void);
typedef union {
    IDL_SYSRTN_GENERIC generic;
    IDL_SYSRTN_PRO pro;
    IDL_SYSRTN_FUN fun;
} IDL_SYSRTN_UNION;

typedef struct {
    IDL_SYSRTN_UNION funct_addr;
    const char *name;
    unsigned short arg_min;
    unsigned short arg_max;
    int flags;
    void *extra;
} IDL_SYSFUN_DEF2;

/* Message table entry, and the opaque block handle. */
typedef struct {
    const char *name;
    const char *format;
} IDL_MSG_DEF;
typedef struct _idl_msg_block *IDL_MSG_BLOCK;

/* Structure tag table entry; an all-empty entry ends the table. */
typedef struct {
    const char *name;
    IDL_MEMINT *dims; /* null: a scalar tag */
    void *type;       /* a type code, cast to a pointer */
    UCHAR flags;
} IDL_STRUCT_TAG_DEF;

typedef void(IDL_CDECL *IDL_EXIT_HANDLER_FUNC)(void);

/* Messages. */
IDL_MSG_BLOCK IDL_CDECL IDL_MessageDefineBlock(const char *block_name, int n, IDL_MSG_DEF *defs);
int IDL_CDECL IDL_MessageNameToCode(IDL_MSG_BLOCK block, const char *name);
void IDL_CDECL IDL_Message(int code, int action, ...);
void IDL_CDECL IDL_MessageFromBlock(IDL_MSG_BLOCK block, int code, int action, ...);

/* Registration. */
int IDL_CDECL IDL_SysRtnAdd(IDL_SYSFUN_DEF2 *defs, int is_function, int cnt);
void IDL_CDECL IDL_ExitRegister(IDL_EXIT_HANDLER_FUNC proc);

/* Argument conversions. */
char *IDL_CDECL IDL_VarGetString(IDL_VPTR v);
IDL_LONG IDL_CDECL IDL_LongScalar(IDL_VPTR p);
IDL_ULONG IDL_CDECL IDL_ULongScalar(IDL_VPTR p);
double IDL_CDECL IDL_DoubleScalar(IDL_VPTR p);

/* Temporaries. */
IDL_VPTR IDL_CDECL IDL_Gettmp(void);
IDL_VPTR IDL_CDECL IDL_GettmpLong(IDL_LONG value);
IDL_VPTR IDL_CDECL IDL_GettmpULong(IDL_ULONG value);
IDL_VPTR IDL_CDECL IDL_StrToSTRING(const char *s);
/* init: one of the IDL_ARR_INI_* codes. */
char *IDL_CDECL IDL_MakeTempArray(int type, int n_dim, IDL_MEMINT dim[], int init, IDL_VPTR *var);
char *IDL_CDECL IDL_MakeTempVector(int type, IDL_MEMINT dim, int init, IDL_VPTR *var);
IDL_StructDefPtr IDL_CDECL IDL_MakeStruct(const char *name, IDL_STRUCT_TAG_DEF *tags);
/* zero: a boolean, non-zero to zero the records (not an IDL_ARR_INI_* code). */
char *IDL_CDECL IDL_MakeTempStructVector(IDL_StructDefPtr sdef, IDL_MEMINT dim, IDL_VPTR *var,
                                         int zero);
void IDL_CDECL IDL_StrStore(IDL_STRING *s, const char *fs);
void IDL_CDECL IDL_VarCopy(IDL_VPTR src, IDL_VPTR dst);

#ifdef __cplusplus
}
#endif

#endif
