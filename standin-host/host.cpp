// The stand-in host: loads a module file, keeps its routine table and message
// blocks, dispatches routine calls and owns every value it hands out.
//
// Error messages abandon a running call by a long jump back to the dispatcher,
// as the real host does. Every frame that such a jump can cross on the host's
// side holds only trivially destructible locals: texts are built and recorded
// in helpers that return before the jump is taken.
//
// All texts the host stores in string slots are malloc'd by the host, so a
// slot's old text can always be freed. Memory the module did not ask to have
// zeroed (arrays, records, a fresh temporary's value) holds a poison pattern,
// never zeros; a string slot still holding it stops the process when the
// host would free it.
//
// Every value the host acts upon (type codes, flags, message codes and
// actions, initialisation codes) is its own, from host_defs.h.

#include "idlhost.h"

#include "host_defs.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#define HOST_API extern "C" IDLHOST_API

namespace {

using idlhost::Faults;
using idlhost::kHostError;
using idlhost::Message;

// ---------------------------------------------------------------- state

struct Block {
    std::string name;
    std::vector<std::string> names;
    std::vector<std::string> formats;
    std::vector<int> codes;
};

struct RoutineDef {
    std::string name;
    unsigned min = 0, max = 0;
    IDL_SYSRTN_UNION handler{};
};

struct Tag {
    std::string name;
    int type = 0;
    size_t offset = 0;
};

struct StructDef {
    std::string name; // empty: anonymous
    std::vector<Tag> tags;
    size_t size = 0;
    size_t users = 0; // values laid out by it; an anonymous one goes with its last
};

struct Host {
    Faults faults;
    bool echo = false;

    std::vector<std::unique_ptr<Block>> blocks;
    int nextCode = -501;
    std::map<std::string, int> codes; // every message name defined, for messageCode()

    std::vector<RoutineDef> functions, procedures;
    std::vector<IDL_EXIT_HANDLER_FUNC> exitHandlers;
    size_t exitHandlersRun = 0;

    std::vector<IDL_VPTR> named;                  // argument variables
    std::map<IDL_VPTR, unsigned long long> temps; // temporary -> creation serial
    unsigned long long nextSerial = 0;
    std::vector<std::unique_ptr<StructDef>> structs;

    std::vector<Message> messages;

    // The running call, if any.
    bool inCall = false;
    std::string routine;
    std::jmp_buf *jump = nullptr;
    std::string error; // text of the message that abandoned it

    ~Host();
};

Host g;

// ---------------------------------------------------------------- values

// Alignment of a T as a member of a C structure (on 32-bit x86 Linux a double
// member is aligned to 4 though alignof(double) is 8).
template <typename T> constexpr size_t memberAlign() {
    struct Probe {
        char c;
        T t;
    };
    return offsetof(Probe, t);
}

// Size and member alignment by type code; size 0: not held in arrays or tags.
struct TypeInfo {
    int type;
    size_t size, align;
};
const TypeInfo kTypes[] = {
    {hostdef::TYP_BYTE, 1, 1},
    {hostdef::TYP_INT, sizeof(IDL_INT), memberAlign<IDL_INT>()},
    {hostdef::TYP_LONG, sizeof(IDL_LONG), memberAlign<IDL_LONG>()},
    {hostdef::TYP_FLOAT, sizeof(float), memberAlign<float>()},
    {hostdef::TYP_DOUBLE, sizeof(double), memberAlign<double>()},
    {hostdef::TYP_COMPLEX, sizeof(IDL_COMPLEX), memberAlign<IDL_COMPLEX>()},
    {hostdef::TYP_STRING, sizeof(IDL_STRING), memberAlign<IDL_STRING>()},
    {hostdef::TYP_DCOMPLEX, sizeof(IDL_DCOMPLEX), memberAlign<IDL_DCOMPLEX>()},
    {hostdef::TYP_UINT, sizeof(IDL_UINT), memberAlign<IDL_UINT>()},
    {hostdef::TYP_ULONG, sizeof(IDL_ULONG), memberAlign<IDL_ULONG>()},
    {hostdef::TYP_LONG64, sizeof(IDL_LONG64), memberAlign<IDL_LONG64>()},
    {hostdef::TYP_ULONG64, sizeof(IDL_ULONG64), memberAlign<IDL_ULONG64>()},
};

TypeInfo typeInfo(int type) {
    for (const TypeInfo &t : kTypes)
        if (t.type == type) return t;
    return TypeInfo{type, 0, 0};
}

// What the host leaves in memory that it was not asked to initialise: never
// zero, and read as the text pointer of a string slot an address at which
// nothing is mapped, so that a module that uses such a slot as it stands
// (stores into it, frees it) crashes.
constexpr unsigned char kPoison = 0xA5;

void poison(void *data, size_t bytes) {
    std::memset(data, kPoison, bytes);
}

bool isPoison(const void *p) {
    uintptr_t v;
    std::memset(&v, kPoison, sizeof v);
    return reinterpret_cast<uintptr_t>(p) == v;
}

// A string slot that still holds the poison of a value made without zeroing:
// the host would free a wild pointer. Stops the process at once, on every
// build, with the fault named.
void uninitialisedSlot(const char *what) {
    std::fprintf(stderr,
                 "stand-in host: %s a string slot that was never initialised (its value was "
                 "made without zeroing)\n",
                 what);
    std::fflush(stderr);
    std::abort();
}

void freeText(IDL_STRING &s) {
    if (isPoison(s.s)) uninitialisedSlot("freeing");
    std::free(s.s);
    s = IDL_STRING{};
}

void storeText(IDL_STRING &s, const char *text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy) std::abort();
    std::memcpy(copy, text, n + 1);
    if (isPoison(s.s)) uninitialisedSlot("storing into");
    std::free(s.s);
    s.s = copy;
    s.slen = static_cast<IDL_STRING_SLEN_T>(n);
    s.stype = 0;
}

const StructDef *structOf(IDL_VPTR v) {
    if (!v || !(v->flags & hostdef::V_STRUCT)) return nullptr;
    return reinterpret_cast<const StructDef *>(v->value.s.sdef);
}

// Calls f on every string slot held in the value of v.
template <typename F> void forEachSlot(IDL_VPTR v, F f) {
    if (const StructDef *def = structOf(v)) {
        IDL_ARRAY *arr = v->value.s.arr;
        for (IDL_MEMINT i = 0; i < arr->n_elts; ++i)
            for (const Tag &t : def->tags)
                if (t.type == hostdef::TYP_STRING)
                    f(*reinterpret_cast<IDL_STRING *>(arr->data + i * arr->elt_len + t.offset));
    } else if (v->flags & hostdef::V_ARR) {
        if (v->type == hostdef::TYP_STRING) {
            auto *slots = reinterpret_cast<IDL_STRING *>(v->value.arr->data);
            for (IDL_MEMINT i = 0; i < v->value.arr->n_elts; ++i)
                f(slots[i]);
        }
    } else if (v->type == hostdef::TYP_STRING) {
        f(v->value.str);
    }
}

// A value laid out by def goes; as the host does, an anonymous definition
// is freed with the last value that uses it.
void releaseStruct(const StructDef *def) {
    auto it = std::find_if(g.structs.begin(), g.structs.end(),
                           [&](const std::unique_ptr<StructDef> &d) { return d.get() == def; });
    if (it == g.structs.end()) return;
    if (--(*it)->users == 0 && (*it)->name.empty()) g.structs.erase(it);
}

// Frees what the value of v holds and leaves v undefined (its flags other than
// the value's shape stay).
void freeValue(IDL_VPTR v) {
    forEachSlot(v, [](IDL_STRING &s) { freeText(s); });
    if (v->flags & hostdef::V_STRUCT) {
        std::free(v->value.s.arr->data);
        delete v->value.s.arr;
        releaseStruct(structOf(v));
    } else if (v->flags & hostdef::V_ARR) {
        std::free(v->value.arr->data);
        delete v->value.arr;
    }
    v->type = hostdef::TYP_UNDEF;
    v->flags &= static_cast<UCHAR>(~(hostdef::V_ARR | hostdef::V_STRUCT));
    v->value = IDL_ALLTYPES{};
}

void freeVariable(IDL_VPTR v) {
    freeValue(v);
    delete v;
}

IDL_VPTR newTemp() {
    IDL_VPTR v = new IDL_VARIABLE{};
    v->flags = hostdef::V_TEMP;
    g.temps[v] = g.nextSerial++;
    return v;
}

IDL_VPTR newNamed() {
    IDL_VPTR v = new IDL_VARIABLE{};
    g.named.push_back(v);
    return v;
}

bool isTemp(IDL_VPTR v) {
    return v && g.temps.count(v) != 0;
}

void freeTemp(IDL_VPTR v) {
    g.temps.erase(v);
    freeVariable(v);
}

// Frees the temporaries made since the given serial (those of an abandoned call).
void freeTempsSince(unsigned long long serial) {
    for (auto it = g.temps.begin(); it != g.temps.end();) {
        if (it->second >= serial) {
            freeVariable(it->first);
            it = g.temps.erase(it);
        } else {
            ++it;
        }
    }
}

// Copies the value of src into the undefined variable dst: arrays, records
// and texts are duplicated.
void copyValue(IDL_VPTR src, IDL_VPTR dst) {
    dst->type = src->type;
    dst->flags |= src->flags & (hostdef::V_ARR | hostdef::V_STRUCT);
    dst->value = src->value;
    IDL_ARRAY *from = nullptr;
    IDL_ARRAY **to = nullptr;
    if (src->flags & hostdef::V_STRUCT) {
        from = src->value.s.arr;
        to = &dst->value.s.arr;
    } else if (src->flags & hostdef::V_ARR) {
        from = src->value.arr;
        to = &dst->value.arr;
    }
    if (const StructDef *def = structOf(src)) const_cast<StructDef *>(def)->users++;
    if (from) {
        *to = new IDL_ARRAY(*from);
        (*to)->data = static_cast<UCHAR *>(std::malloc(static_cast<size_t>(from->arr_len)));
        if (!(*to)->data) std::abort();
        std::memcpy((*to)->data, from->data, static_cast<size_t>(from->arr_len));
    }
    // The slots now share the source's texts; give each its own copy.
    forEachSlot(dst, [](IDL_STRING &s) {
        char *shared = s.s;
        s.s = nullptr;
        storeText(s, shared && s.slen > 0 ? std::string(shared, s.slen).c_str() : "");
    });
}

// Reset to an empty host; the loaded module files stay loaded.
void clearAll() {
    for (auto &t : g.temps)
        freeVariable(t.first);
    g.temps.clear();
    for (IDL_VPTR v : g.named)
        freeVariable(v);
    g.named.clear();
    g.structs.clear();
    g.blocks.clear();
    g.codes.clear();
    g.nextCode = -501;
    g.functions.clear();
    g.procedures.clear();
    g.exitHandlers.clear();
    g.exitHandlersRun = 0;
    g.messages.clear();
    g.inCall = false;
    g.routine.clear();
    g.jump = nullptr;
    g.error.clear();
}

Host::~Host() {
    clearAll();
}

// ---------------------------------------------------------------- messages

const char *emptyText() {
    static char empty[1] = "";
    return empty;
}

// What "%N" stands for in a message format: the running routine's name and
// ": ", nothing outside a call.
std::string routinePrefix() {
    return g.inCall ? g.routine + ": " : std::string();
}

// Records a message and echoes it, "% " and its text; the stand-in's own
// errors are shown after the routine's name. Returns whether the message
// abandons the running call. An exit message ends the process, as the host
// exits.
bool record(int code, int action, const std::string &text, bool fromBlock) {
    Message m;
    m.routine = g.inCall ? g.routine : std::string();
    m.code = code;
    m.action = action;
    m.text = text;
    m.fromBlock = fromBlock;
    g.messages.push_back(m);
    int base = action & 0xffff;
    if (g.echo || base == hostdef::MSG_EXIT) {
        std::string line = "% ";
        if (code == kHostError) line += routinePrefix();
        line += text;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    if (base == hostdef::MSG_EXIT) std::_Exit(EXIT_FAILURE);
    bool jumps = (base == hostdef::MSG_LONGJMP || base == hostdef::MSG_IO_LONGJMP) && g.jump;
    if (jumps) g.error = text;
    return jumps;
}

// Ends the running call: back to the dispatcher.
[[noreturn]] void abandon() {
    std::longjmp(*g.jump, 1);
}

// A host error of the stand-in's own. Abandons a running call; outside a call
// it is only recorded and the caller returns an empty result.
void hostError(const char *text) {
    if (record(kHostError, hostdef::MSG_LONGJMP, text, false)) abandon();
}

const Block *findBlock(IDL_MSG_BLOCK handle) {
    for (auto &b : g.blocks)
        if (reinterpret_cast<IDL_MSG_BLOCK>(b.get()) == handle) return b.get();
    return nullptr;
}

// Fills a block format: %N the running routine's name and ": ", %s a text, %d an int,
// %u an unsigned, %% a percent sign; anything else is copied as it stands.
std::string fillFormat(const std::string &format, va_list ap) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char conv = format[++i];
        switch (conv) {
        case 'N':
            out += routinePrefix();
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            out += s ? s : "(null)";
            break;
        }
        case 'd':
            out += std::to_string(va_arg(ap, int));
            break;
        case 'u':
            out += std::to_string(va_arg(ap, unsigned));
            break;
        case '%':
            out += '%';
            break;
        default:
            out += '%';
            out += conv;
        }
    }
    return out;
}

// The host's generic messages: "%s", and "%N%s" with the routine's name.
bool recordGeneric(int code, int action, va_list ap) {
    std::string text;
    if (code == hostdef::M_GENERIC || code == hostdef::M_NAMED_GENERIC) {
        const char *s = va_arg(ap, const char *);
        if (code == hostdef::M_NAMED_GENERIC) text = routinePrefix();
        text += s ? s : "";
    } else {
        text = "(host message " + std::to_string(code) + ")";
    }
    return record(code, action, text, false);
}

bool recordFromBlock(IDL_MSG_BLOCK handle, int code, int action, va_list ap) {
    const Block *b = findBlock(handle);
    std::string text = "(unknown message " + std::to_string(code) + ")";
    if (b)
        for (size_t i = 0; i < b->codes.size(); ++i)
            if (b->codes[i] == code) text = fillFormat(b->formats[i], ap);
    return record(code, action, text, true);
}

// ---------------------------------------------------------------- arrays

// Size of n elements of elt bytes, or 0 when it overflows or exceeds the limit.
size_t checkedBytes(size_t n, size_t elt) {
    if (n > SIZE_MAX / elt) return 0;
    size_t bytes = n * elt;
    if (bytes > g.faults.memoryLimit || bytes > size_t(PTRDIFF_MAX)) return 0;
    return bytes;
}

const char *const kBadDimension = "Array dimensions must be greater than 0.";
const char *const kNoMemory = "Unable to allocate memory: to make temporary array.";

template <typename T> void fillIndex(void *data, size_t n) {
    T *elements = static_cast<T *>(data);
    for (size_t i = 0; i < n; ++i)
        elements[i] = T(i);
}

// Each element holds its own index, converted to the element's type.
void fillIndex(int type, void *data, size_t n) {
    switch (type) {
    case hostdef::TYP_BYTE:
        return fillIndex<UCHAR>(data, n);
    case hostdef::TYP_INT:
        return fillIndex<IDL_INT>(data, n);
    case hostdef::TYP_LONG:
        return fillIndex<IDL_LONG>(data, n);
    case hostdef::TYP_FLOAT:
        return fillIndex<float>(data, n);
    case hostdef::TYP_DOUBLE:
        return fillIndex<double>(data, n);
    case hostdef::TYP_COMPLEX:
        for (size_t i = 0; i < n; ++i)
            static_cast<IDL_COMPLEX *>(data)[i] = IDL_COMPLEX{float(i), 0};
        return;
    case hostdef::TYP_DCOMPLEX:
        for (size_t i = 0; i < n; ++i)
            static_cast<IDL_DCOMPLEX *>(data)[i] = IDL_DCOMPLEX{double(i), 0};
        return;
    case hostdef::TYP_UINT:
        return fillIndex<IDL_UINT>(data, n);
    case hostdef::TYP_ULONG:
        return fillIndex<IDL_ULONG>(data, n);
    case hostdef::TYP_LONG64:
        return fillIndex<IDL_LONG64>(data, n);
    case hostdef::TYP_ULONG64:
        return fillIndex<IDL_ULONG64>(data, n);
    }
}

// A zero-filled array's memory. Which pages the real host maps before they
// are first written is not documented, so both kinds are made: fresh pages
// (calloc, mapped as they are first written), or with QORA_HOST_ARRAYS=written
// in the environment, pages written once before the array is handed out.
void *zeroedArray(size_t bytes) {
    static const bool written = [] {
        const char *kind = std::getenv("QORA_HOST_ARRAYS");
        return kind && std::strcmp(kind, "written") == 0;
    }();
    if (!written) return std::calloc(1, bytes);
    void *data = std::malloc(bytes);
    if (data) std::memset(data, 0, bytes);
    return data;
}

// Makes an array temporary initialised as `init` asks; on failure returns the
// error text and leaves *var null. IDL_ARR_INI_TEST only tests that the array
// can be made: no value is made and *var stays null.
const char *makeArray(int type, int n_dim, const IDL_MEMINT dim[], int init, IDL_VPTR *var) {
    *var = nullptr;
    size_t elt = typeInfo(type).size;
    if (elt == 0) return "Array type is not supported.";
    if (n_dim < 1 || n_dim > hostdef::MAX_ARRAY_DIM) return "Arrays have 1 to 8 dimensions.";
    if (init != hostdef::ARR_INI_ZERO && init != hostdef::ARR_INI_NOP &&
        init != hostdef::ARR_INI_INDEX && init != hostdef::ARR_INI_TEST)
        return "Invalid array initialisation code.";
    // What the host writes for an index into a string is not modelled here.
    if (init == hostdef::ARR_INI_INDEX && type == hostdef::TYP_STRING)
        return "Index initialisation of strings is not supported.";
    size_t n = 1;
    for (int i = 0; i < n_dim; ++i) {
        if (dim[i] < 1) return kBadDimension;
        if (size_t(dim[i]) > SIZE_MAX / n) return kNoMemory;
        n *= size_t(dim[i]);
    }
    size_t bytes = checkedBytes(n, elt);
    if (bytes == 0) return kNoMemory;
    if (init == hostdef::ARR_INI_TEST) return nullptr;
    bool zero = init == hostdef::ARR_INI_ZERO;
    void *data = zero ? zeroedArray(bytes) : std::malloc(bytes);
    if (!data) return kNoMemory;
    if (init == hostdef::ARR_INI_INDEX)
        fillIndex(type, data, n);
    else if (!zero)
        poison(data, bytes);
    auto *arr = new IDL_ARRAY{};
    arr->elt_len = IDL_MEMINT(elt);
    arr->arr_len = IDL_MEMINT(bytes);
    arr->n_elts = IDL_MEMINT(n);
    arr->data = static_cast<UCHAR *>(data);
    arr->n_dim = UCHAR(n_dim);
    for (int i = 0; i < n_dim; ++i)
        arr->dim[i] = dim[i];
    IDL_VPTR v = newTemp();
    v->type = UCHAR(type);
    v->flags |= hostdef::V_ARR;
    v->value.arr = arr;
    *var = v;
    return nullptr;
}

// Records zeroed when `zero` is non-zero, poisoned otherwise.
const char *makeStructVector(const StructDef *def, IDL_MEMINT n, bool zero, IDL_VPTR *var) {
    *var = nullptr;
    if (!def) return "Structure definition required.";
    if (n < 1) return kBadDimension;
    size_t bytes = checkedBytes(size_t(n), def->size);
    if (bytes == 0) return kNoMemory;
    void *data = zero ? std::calloc(1, bytes) : std::malloc(bytes);
    if (!data) return kNoMemory;
    if (!zero) poison(data, bytes);
    auto *arr = new IDL_ARRAY{};
    arr->elt_len = IDL_MEMINT(def->size);
    arr->arr_len = IDL_MEMINT(bytes);
    arr->n_elts = n;
    arr->data = static_cast<UCHAR *>(data);
    arr->n_dim = 1;
    arr->dim[0] = n;
    IDL_VPTR v = newTemp();
    v->type = hostdef::TYP_STRUCT;
    v->flags |= hostdef::V_ARR | hostdef::V_STRUCT;
    v->value.s.arr = arr;
    v->value.s.sdef = reinterpret_cast<IDL_StructDefPtr>(const_cast<StructDef *>(def));
    const_cast<StructDef *>(def)->users++;
    *var = v;
    return nullptr;
}

std::string upper(std::string s) {
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Lays the tags out in order at their natural alignment, as a C compiler lays
// out the equivalent structure. On failure returns the error text.
const char *defineStruct(const char *name, const IDL_STRUCT_TAG_DEF *tags, IDL_StructDefPtr *out) {
    *out = nullptr;
    auto def = std::make_unique<StructDef>();
    def->name = name ? upper(name) : std::string();
    size_t offset = 0, maxAlign = 1;
    for (const IDL_STRUCT_TAG_DEF *t = tags; t->name; ++t) {
        int type = int(reinterpret_cast<intptr_t>(t->type));
        size_t size = typeInfo(type).size, align = typeInfo(type).align;
        if (size == 0) return "Structure tag type is not supported.";
        if (t->dims) // dims[0] dimensions follow, first varying fastest
            for (IDL_MEMINT i = 1; i <= t->dims[0]; ++i)
                size *= size_t(std::max<IDL_MEMINT>(t->dims[i], 1));
        offset = (offset + align - 1) / align * align;
        def->tags.push_back(Tag{upper(t->name), type, offset});
        offset += size;
        maxAlign = std::max(maxAlign, align);
    }
    def->size = (offset + maxAlign - 1) / maxAlign * maxAlign;
    if (def->tags.empty()) return "Structure has no tags.";
    *out = reinterpret_cast<IDL_StructDefPtr>(def.get());
    g.structs.push_back(std::move(def));
    return nullptr;
}

const Tag *findTag(IDL_VPTR structVar, const std::string &tag) {
    const StructDef *def = structOf(structVar);
    if (!def) return nullptr;
    std::string wanted = upper(tag);
    for (const Tag &t : def->tags)
        if (t.name == wanted) return &t;
    return nullptr;
}

// ---------------------------------------------------------------- conversions

// Converts a double as C does, with values outside the 64-bit range saturated
// (and NaN as 0) so that the conversion stays defined.
IDL_LONG64 fromDouble(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return LLONG_MAX;
    if (d < -9223372036854775808.0) return LLONG_MIN;
    return IDL_LONG64(d);
}

bool isNumericScalar(IDL_VPTR v) {
    if (!v || (v->flags & hostdef::V_NOT_SCALAR)) return false;
    switch (v->type) {
    case hostdef::TYP_UNDEF:
    case hostdef::TYP_STRING:
    case hostdef::TYP_STRUCT:
    case hostdef::TYP_PTR:
    case hostdef::TYP_OBJREF:
        return false;
    default:
        return true;
    }
}

// The value of a numeric scalar, as R, converted as C converts.
template <typename R> R numeric(IDL_VPTR v) {
    const IDL_ALLTYPES &x = v->value;
    auto real = [](double d) {
        if constexpr (std::is_floating_point_v<R>)
            return R(d);
        else
            return R(fromDouble(d));
    };
    switch (v->type) {
    case hostdef::TYP_BYTE:
        return R(x.c);
    case hostdef::TYP_INT:
        return R(x.i);
    case hostdef::TYP_UINT:
        return R(x.ui);
    case hostdef::TYP_LONG:
        return R(x.l);
    case hostdef::TYP_ULONG:
        return R(x.ul);
    case hostdef::TYP_LONG64:
        return R(x.l64);
    case hostdef::TYP_ULONG64:
        return R(x.ul64);
    case hostdef::TYP_FLOAT:
        return real(x.f);
    case hostdef::TYP_DOUBLE:
        return real(x.d);
    case hostdef::TYP_COMPLEX:
        return real(x.cmp.r);
    case hostdef::TYP_DCOMPLEX:
        return real(x.dcmp.r);
    default:
        return R(0);
    }
}

const char *const kNotNumeric = "Expression must be a scalar numeric in this context.";

// ---------------------------------------------------------------- dispatch

// Runs a handler under the jump buffer. Only plain values live in this frame,
// since an error message jumps back into it from deep inside the module.
bool dispatch(const RoutineDef *r, bool function, int argc, IDL_VPTR *argv, IDL_VPTR *result) {
    std::jmp_buf env;
    g.jump = &env;
    if (setjmp(env) != 0) {
        g.jump = nullptr;
        return false;
    }
    if (function)
        *result = r->handler.fun(argc, argv, nullptr);
    else
        r->handler.pro(argc, argv, nullptr);
    g.jump = nullptr;
    return true;
}

const RoutineDef *findRoutine(const std::vector<RoutineDef> &table, const std::string &name) {
    for (const RoutineDef &r : table)
        if (r.name == name) return &r;
    return nullptr;
}

void addRoutines(std::vector<RoutineDef> &table, const IDL_SYSFUN_DEF2 *defs, int cnt) {
    for (int i = 0; i < cnt; ++i) {
        RoutineDef r;
        r.name = defs[i].name ? defs[i].name : "";
        r.min = defs[i].arg_min;
        r.max = defs[i].arg_max;
        r.handler = defs[i].funct_addr;
        auto same = std::find_if(table.begin(), table.end(),
                                 [&](const RoutineDef &x) { return x.name == r.name; });
        if (same != table.end())
            *same = r;
        else
            table.push_back(r);
    }
}

// ---------------------------------------------------------------- loading

using LoadEntry = int(IDL_CDECL *)(void);

// Module files loaded so far, kept loaded until unloadModule().
std::map<std::string, void *> &loadedFiles() {
    static std::map<std::string, void *> files;
    return files;
}

void *openFile(const std::string &path) {
    auto &files = loadedFiles();
    auto it = files.find(path);
    if (it != files.end()) return it->second;
#ifdef _WIN32
    void *handle = reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
#else
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
#endif
    if (handle) files[path] = handle;
    return handle;
}

LoadEntry findEntry(void *handle) {
#ifdef _WIN32
    FARPROC p = GetProcAddress(static_cast<HMODULE>(handle), "IDL_Load");
    return reinterpret_cast<LoadEntry>(reinterpret_cast<void (*)()>(p));
#else
    return reinterpret_cast<LoadEntry>(dlsym(handle, "IDL_Load"));
#endif
}

} // namespace

// ================================================================ host export API

HOST_API IDL_MSG_BLOCK IDL_CDECL IDL_MessageDefineBlock(const char *block_name, int n,
                                                        IDL_MSG_DEF *defs) {
    if (g.faults.noBlock) return nullptr;
    auto b = std::make_unique<Block>();
    b->name = block_name ? block_name : "";
    for (int i = 0; i < n; ++i) {
        int code = g.nextCode--;
        std::string name = defs[i].name ? defs[i].name : "";
        b->names.push_back(name);
        b->formats.push_back(defs[i].format ? defs[i].format : "");
        b->codes.push_back(code);
        g.codes[name] = code;
    }
    g.blocks.push_back(std::move(b));
    return reinterpret_cast<IDL_MSG_BLOCK>(g.blocks.back().get());
}

// An unknown block or name gives 0, which is never a code of a block message.
HOST_API int IDL_CDECL IDL_MessageNameToCode(IDL_MSG_BLOCK block, const char *name) {
    const Block *b = findBlock(block);
    if (!b || !name) return 0;
    for (size_t i = 0; i < b->names.size(); ++i)
        if (b->names[i] == name) return b->codes[i];
    return 0;
}

HOST_API void IDL_CDECL IDL_Message(int code, int action, ...) {
    va_list ap;
    va_start(ap, action);
    bool jumps = recordGeneric(code, action, ap);
    va_end(ap);
    if (jumps) abandon();
}

HOST_API void IDL_CDECL IDL_MessageFromBlock(IDL_MSG_BLOCK block, int code, int action, ...) {
    va_list ap;
    va_start(ap, action);
    bool jumps = recordFromBlock(block, code, action, ap);
    va_end(ap);
    if (jumps) abandon();
}

HOST_API int IDL_CDECL IDL_SysRtnAdd(IDL_SYSFUN_DEF2 *defs, int is_function, int cnt) {
    if (is_function ? g.faults.failFunctions : g.faults.failProcedures) return 0;
    addRoutines(is_function ? g.functions : g.procedures, defs, cnt);
    return 1;
}

HOST_API void IDL_CDECL IDL_ExitRegister(IDL_EXIT_HANDLER_FUNC proc) {
    g.exitHandlers.push_back(proc);
}

HOST_API char *IDL_CDECL IDL_VarGetString(IDL_VPTR v) {
    if (!v || v->type != hostdef::TYP_STRING || (v->flags & hostdef::V_NOT_SCALAR)) {
        hostError("String expression required in this context.");
        return const_cast<char *>(emptyText());
    }
    if (v->value.str.slen <= 0 || !v->value.str.s) return const_cast<char *>(emptyText());
    return v->value.str.s;
}

HOST_API IDL_LONG IDL_CDECL IDL_LongScalar(IDL_VPTR p) {
    if (!isNumericScalar(p)) {
        hostError(kNotNumeric);
        return 0;
    }
    return numeric<IDL_LONG>(p);
}

HOST_API IDL_ULONG IDL_CDECL IDL_ULongScalar(IDL_VPTR p) {
    if (!isNumericScalar(p)) {
        hostError(kNotNumeric);
        return 0;
    }
    return numeric<IDL_ULONG>(p);
}

HOST_API double IDL_CDECL IDL_DoubleScalar(IDL_VPTR p) {
    if (!isNumericScalar(p)) {
        hostError(kNotNumeric);
        return 0;
    }
    return numeric<double>(p);
}

// Undefined, its value left as it is: the caller sets type and value.
HOST_API IDL_VPTR IDL_CDECL IDL_Gettmp(void) {
    IDL_VPTR v = newTemp();
    poison(&v->value, sizeof v->value);
    return v;
}

HOST_API IDL_VPTR IDL_CDECL IDL_GettmpLong(IDL_LONG value) {
    IDL_VPTR v = newTemp();
    v->type = hostdef::TYP_LONG;
    v->value.l = value;
    return v;
}

HOST_API IDL_VPTR IDL_CDECL IDL_GettmpULong(IDL_ULONG value) {
    IDL_VPTR v = newTemp();
    v->type = hostdef::TYP_ULONG;
    v->value.ul = value;
    return v;
}

HOST_API IDL_VPTR IDL_CDECL IDL_StrToSTRING(const char *s) {
    IDL_VPTR v = newTemp();
    v->type = hostdef::TYP_STRING;
    storeText(v->value.str, s);
    return v;
}

// The data as `init` asks: zeroed, left as it is (poisoned), or indices.
HOST_API char *IDL_CDECL IDL_MakeTempArray(int type, int n_dim, IDL_MEMINT dim[], int init,
                                           IDL_VPTR *var) {
    if (g.faults.noArrayData) {
        *var = nullptr;
        return nullptr;
    }
    const char *error = makeArray(type, n_dim, dim, init, var);
    if (error) {
        hostError(error);
        return nullptr;
    }
    return *var ? reinterpret_cast<char *>((*var)->value.arr->data) : nullptr;
}

// Not touched by faults.noArrayData, which fails only IDL_MakeTempArray.
HOST_API char *IDL_CDECL IDL_MakeTempVector(int type, IDL_MEMINT dim, int init, IDL_VPTR *var) {
    const char *error = makeArray(type, 1, &dim, init, var);
    if (error) {
        hostError(error);
        return nullptr;
    }
    return *var ? reinterpret_cast<char *>((*var)->value.arr->data) : nullptr;
}

HOST_API IDL_StructDefPtr IDL_CDECL IDL_MakeStruct(const char *name, IDL_STRUCT_TAG_DEF *tags) {
    IDL_StructDefPtr def = nullptr;
    const char *error = defineStruct(name, tags, &def);
    if (error) hostError(error);
    return def;
}

// `zero` is a boolean, not an initialisation code: non-zero zeroes the records.
HOST_API char *IDL_CDECL IDL_MakeTempStructVector(IDL_StructDefPtr sdef, IDL_MEMINT dim,
                                                  IDL_VPTR *var, int zero) {
    const char *error =
        makeStructVector(reinterpret_cast<const StructDef *>(sdef), dim, zero != 0, var);
    if (error) {
        hostError(error);
        return nullptr;
    }
    return reinterpret_cast<char *>((*var)->value.s.arr->data);
}

HOST_API void IDL_CDECL IDL_StrStore(IDL_STRING *s, const char *fs) {
    storeText(*s, fs);
}

HOST_API void IDL_CDECL IDL_VarCopy(IDL_VPTR src, IDL_VPTR dst) {
    if (src == dst) return;
    freeValue(dst);
    if (isTemp(src)) { // the value moves; the temporary's shell is freed
        dst->type = src->type;
        dst->flags |= src->flags & (hostdef::V_ARR | hostdef::V_STRUCT);
        dst->value = src->value;
        g.temps.erase(src);
        delete src;
    } else {
        copyValue(src, dst);
    }
}

// ================================================================ control API

namespace idlhost {

void reset(const Faults &faults) {
    clearAll();
    g.faults = faults;
}

int load(const std::string &path) {
    void *handle = openFile(path);
    if (!handle) return -1;
    LoadEntry entry = findEntry(handle);
    if (!entry) return -1;
    return entry();
}

bool unloadModule(const std::string &path) {
    auto &files = loadedFiles();
    auto it = files.find(path);
    if (it == files.end()) return false;
#ifdef _WIN32
    bool closed = FreeLibrary(static_cast<HMODULE>(it->second)) != 0;
#else
    bool closed = dlclose(it->second) == 0;
#endif
    files.erase(it);
    return closed;
}

void exitHost() {
    // A handler may register another; run by index.
    while (g.exitHandlersRun < g.exitHandlers.size())
        g.exitHandlers[g.exitHandlersRun++]();
}

int exitHandlerCount() {
    return int(g.exitHandlers.size());
}

void setEcho(bool on) {
    g.echo = on;
}

IDL_VPTR undefinedVar() {
    return newNamed();
}

IDL_VPTR stringVar(const std::string &s) {
    IDL_VPTR v = newNamed();
    v->type = hostdef::TYP_STRING;
    storeText(v->value.str, s.c_str());
    return v;
}

IDL_VPTR longVar(IDL_LONG x) {
    IDL_VPTR v = newNamed();
    v->type = hostdef::TYP_LONG;
    v->value.l = x;
    return v;
}

IDL_VPTR ulongVar(IDL_ULONG x) {
    IDL_VPTR v = newNamed();
    v->type = hostdef::TYP_ULONG;
    v->value.ul = x;
    return v;
}

IDL_VPTR floatVar(float x) {
    IDL_VPTR v = newNamed();
    v->type = hostdef::TYP_FLOAT;
    v->value.f = x;
    return v;
}

IDL_VPTR doubleVar(double x) {
    IDL_VPTR v = newNamed();
    v->type = hostdef::TYP_DOUBLE;
    v->value.d = x;
    return v;
}

IDL_VPTR scalarVar(int type, const IDL_ALLTYPES &value) {
    IDL_VPTR v = newNamed();
    v->type = UCHAR(type);
    v->value = value;
    return v;
}

Outcome call(const std::string &name, const std::vector<IDL_VPTR> &args) {
    Outcome out;
    bool function = true;
    const RoutineDef *r = findRoutine(g.functions, name);
    if (!r) {
        function = false;
        r = findRoutine(g.procedures, name);
    }
    if (!r) return out;
    out.found = true;

    if (args.size() < r->min || args.size() > r->max) {
        out.abandoned = true;
        out.error = name + ": Incorrect number of arguments.";
        record(kHostError, hostdef::MSG_LONGJMP, out.error, false);
        return out;
    }

    std::vector<IDL_VPTR> argv(args); // stays alive for the whole call
    unsigned long long firstTemp = g.nextSerial;
    g.inCall = true;
    g.routine = r->name;
    g.error.clear();
    IDL_VPTR result = nullptr;
    bool completed = dispatch(r, function, int(argv.size()), argv.data(), &result);
    g.inCall = false;
    g.routine.clear();
    if (!completed) {
        out.abandoned = true;
        out.error = g.error;
        freeTempsSince(firstTemp);
        return out;
    }
    // A function always hands back a variable; the host would use a null one.
    if (function && !result) {
        std::fprintf(stderr, "stand-in host: %s returned no variable\n", name.c_str());
        std::fflush(stderr);
        std::abort();
    }
    out.value = result;
    return out;
}

void release(IDL_VPTR value) {
    if (isTemp(value)) freeTemp(value);
}

std::vector<Routine> routines() {
    std::vector<Routine> all;
    for (const auto &r : g.functions)
        all.push_back(Routine{r.name, true, r.min, r.max});
    for (const auto &r : g.procedures)
        all.push_back(Routine{r.name, false, r.min, r.max});
    return all;
}

const std::vector<Message> &messages() {
    return g.messages;
}

std::vector<std::string> texts() {
    std::vector<std::string> all;
    for (const Message &m : g.messages)
        all.push_back(m.text);
    return all;
}

void clearMessages() {
    g.messages.clear();
}

size_t liveTemporaries() {
    return g.temps.size();
}

int messageCode(const std::string &name) {
    auto it = g.codes.find(name);
    return it == g.codes.end() ? 0 : it->second;
}

std::string text(IDL_VPTR v) {
    if (!v || v->type != hostdef::TYP_STRING || (v->flags & hostdef::V_NOT_SCALAR))
        return std::string();
    return text(v->value.str);
}

std::string text(const IDL_STRING &s) {
    // Shown, so that a check of a slot that nobody initialised fails.
    if (isPoison(s.s)) return "(uninitialised string slot)";
    if (s.slen <= 0 || !s.s) return std::string();
    return std::string(s.s, size_t(s.slen));
}

long tagOffset(IDL_VPTR structVar, const std::string &tag) {
    const Tag *t = findTag(structVar, tag);
    return t ? long(t->offset) : -1;
}

size_t recordSize(IDL_VPTR structVar) {
    const StructDef *def = structOf(structVar);
    return def ? def->size : 0;
}

std::vector<std::string> tagNames(IDL_VPTR structVar) {
    std::vector<std::string> names;
    if (const StructDef *def = structOf(structVar))
        for (const Tag &t : def->tags)
            names.push_back(t.name);
    return names;
}

int tagType(IDL_VPTR structVar, const std::string &tag) {
    const Tag *t = findTag(structVar, tag);
    return t ? t->type : -1;
}

} // namespace idlhost
