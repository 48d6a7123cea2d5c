#include "host/report.h"

#include "module/module.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void reportInfo(const char *text) {
    IDL_Message(IDL_M_GENERIC, IDL_MSG_INFO, text);
}

void reportError(const char *text) {
    IDL_Message(IDL_M_GENERIC, IDL_MSG_LONGJMP, text);
    std::abort(); // the host never returns from an error message
}

void reportInfof(char *buf, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    reportInfo(buf);
}

void reportErrorf(char *buf, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    reportError(buf);
}

void blockInfo(const char *text) {
    IDL_MessageFromBlock(msgBlock, IDL_MessageNameToCode(msgBlock, "QORA_GENERIC"), IDL_MSG_INFO,
                         text);
}

void blockError(const char *text) {
    IDL_MessageFromBlock(msgBlock, IDL_MessageNameToCode(msgBlock, "QORA_GENERIC"), IDL_MSG_LONGJMP,
                         text);
    std::abort();
}
