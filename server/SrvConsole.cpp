#include "SrvConsole.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace {
bool g_bOutput = false;
}

void OpenServerOutput() {
    // The scanner starts the server detached, without a console and with no
    // standard handles: then there is nowhere to write, and writing through
    // a console host would cost more than the work itself.
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!h || h == INVALID_HANDLE_VALUE) {
        g_bOutput = false;
        return;
    }
    SetLastError(NO_ERROR);
    g_bOutput = GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    // Lines reach a pipe or a console at once, also when the process ends
    // from a client thread.
    if (g_bOutput) setvbuf(stdout, nullptr, _IONBF, 0);
}

bool ServerOutputOpen() { return g_bOutput; }

void Say(const wchar_t* fmt, ...) {
    if (!g_bOutput) return;
    va_list ap;
    va_start(ap, fmt);
    vwprintf(fmt, ap);
    va_end(ap);
}

void SayA(const char* fmt, ...) {
    if (!g_bOutput) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}
