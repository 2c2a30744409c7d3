// Rows of the main form's views as the in-process window tests look them up,
// and the background a hook row of each kind is drawn with.
#pragma once

#include <windows.h>

#include <string>

#include "mPelmor.h"
#include "uTHookList.h"
#include "uTProcList.h"

// The process view's row of pid, or -1.
inline int FormProcessRow(const TfrmMain& form, DWORD pid) {
    for (int i = 0; i < form.lvProcesses.Count(); ++i) {
        auto* p = reinterpret_cast<TProcess*>(form.lvProcesses.ItemData(i));
        if (p && p->PID == pid) return i;
    }
    return -1;
}

// The module view's row of a module name (any letter case), or -1.
inline int FormModuleRow(const TfrmMain& form, const std::wstring& name) {
    for (int i = 0; i < form.lvModules.Count(); ++i)
        if (_wcsicmp(form.lvModules.ItemText(i, 0).c_str(), name.c_str()) == 0) return i;
    return -1;
}

// Table kinds and breakpoints are coloured; every other row is plain.
inline COLORREF HookRowBackground(THookType t) {
    switch (t) {
        case htEATLocal:
        case htEATIntermodular: return RGB(255, 255, 0);
        case htIATLocal:
        case htIATIntermodular: return RGB(255, 165, 0);
        case htHWBP: return RGB(0, 255, 255);
        default: return GetSysColor(COLOR_WINDOW);
    }
}
