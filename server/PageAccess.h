// Which pages a read must unprotect first, and what it sets them to. Shared
// by the server and the scanner's own reads of 32-bit targets.
#pragma once

#include <windows.h>

// Only pages that cannot be read as they are: no access, a guard (which a
// read would trip and so remove), or no protection reported at all. Every
// other piece is read as it is, so its protection is never written.
inline bool PageNeedsLift(DWORD protect) { return protect == 0 || (protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0; }

// The weakest protection that can be read: a guarded page keeps its own
// (code stays executable for the target's threads), the rest read-only.
inline DWORD LiftedProtection(DWORD protect) {
    const DWORD keep = protect & (PAGE_NOCACHE | PAGE_WRITECOMBINE);
    switch (protect & 0xFF) {
        case PAGE_READONLY:
        case PAGE_READWRITE:
        case PAGE_WRITECOPY:
        case PAGE_EXECUTE_READ:
        case PAGE_EXECUTE_READWRITE:
        case PAGE_EXECUTE_WRITECOPY:
            return (protect & 0xFF) | keep;
        case PAGE_EXECUTE:
            return PAGE_EXECUTE_READ | keep;
        default:
            return PAGE_READONLY | keep;
    }
}
