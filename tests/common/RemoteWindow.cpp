#include "RemoteWindow.h"

#include <cstdio>

#include <commctrl.h>

namespace {

constexpr SIZE_T kScratch = 16384;

struct TFind {
    DWORD pid;
    HWND form;
};

BOOL CALLBACK FindForm(HWND h, LPARAM l) {
    auto* f = reinterpret_cast<TFind*>(l);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    wchar_t cls[64];
    if (pid == f->pid && GetClassNameW(h, cls, 64) && wcscmp(cls, L"TfrmMain") == 0) {
        f->form = h;
        return FALSE;
    }
    return TRUE;
}

struct TChildren {
    std::vector<HWND> all;
};

BOOL CALLBACK Collect(HWND h, LPARAM l) {
    reinterpret_cast<TChildren*>(l)->all.push_back(h);
    return TRUE;
}

std::wstring ClassOf(HWND h) {
    wchar_t cls[64] = {};
    GetClassNameW(h, cls, 64);
    return cls;
}

}  // namespace

TRemoteWindow::~TRemoteWindow() {
    if (FRemote) VirtualFreeEx(FProcess, FRemote, 0, MEM_RELEASE);
    if (FProcess) CloseHandle(FProcess);
}

bool TRemoteWindow::Launch(const std::wstring& exe, PROCESS_INFORMATION& pi) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    pi = {};
    // Wine's process creation has been seen to fail once in a while under a
    // loaded test run; a few tries keep the window's tests about the window.
    for (int attempt = 1;; ++attempt) {
        std::wstring cmd = L"\"" + exe + L"\"";
        if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return true;
        DWORD err = GetLastError();
        fprintf(stderr, "CreateProcess of the program failed (try %d): error %lu\n", attempt, (unsigned long)err);
        if (attempt == 3) {
            SetLastError(err);
            return false;
        }
        Sleep(1000);
    }
}

bool TRemoteWindow::Attach(DWORD pid, DWORD timeoutMs) {
    FPid = pid;
    DWORD start = GetTickCount();
    for (;;) {
        TFind f{pid, nullptr};
        EnumWindows(FindForm, (LPARAM)&f);
        if (f.form && IsWindowVisible(f.form)) {
            FForm = f.form;
            break;
        }
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(200);
    }
    TChildren c;
    EnumChildWindows(FForm, Collect, (LPARAM)&c);
    for (HWND h : c.all) {
        std::wstring cls = ClassOf(h);
        if (cls == WC_LISTVIEWW) {
            LONG style = GetWindowLongW(h, GWL_STYLE);
            DWORD ex = (DWORD)SendMessageW(h, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
            if (style & LVS_SINGLESEL)
                FProcesses = h;
            else if (ex & LVS_EX_CHECKBOXES)
                FModules = h;
        } else if (cls == STATUSCLASSNAMEW) {
            FStatus = h;
        }
    }
    return FProcesses && FModules && FStatus && Alloc();
}

bool TRemoteWindow::Alloc() {
    FProcess = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                           FALSE, FPid);
    if (!FProcess) return false;
    FRemote = VirtualAllocEx(FProcess, nullptr, kScratch, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return FRemote != nullptr;
}

std::wstring TRemoteWindow::Caption() const {
    wchar_t buf[512] = {};
    SendMessageTimeoutW(FForm, WM_GETTEXT, 512, (LPARAM)buf, SMTO_NORMAL, 10000, nullptr);
    return buf;
}

std::wstring TRemoteWindow::Status() const {
    wchar_t buf[512] = {};
    SendMessageTimeoutW(FStatus, WM_GETTEXT, 512, (LPARAM)buf, SMTO_NORMAL, 10000, nullptr);
    return buf;
}

int TRemoteWindow::Count(HWND lv) const {
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutW(lv, LVM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 10000, &r)) return -1;
    return int(r);
}

std::wstring TRemoteWindow::ItemText(HWND lv, int item, int sub) const {
    // The record and its text buffer both live in the program's memory.
    LVITEMW it{};
    it.iSubItem = sub;
    auto* textAt = static_cast<BYTE*>(FRemote) + 512;
    it.pszText = reinterpret_cast<wchar_t*>(textAt);
    it.cchTextMax = int((kScratch - 512) / sizeof(wchar_t));
    if (!WriteProcessMemory(FProcess, FRemote, &it, sizeof it, nullptr)) return L"";
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(lv, LVM_GETITEMTEXTW, item, (LPARAM)FRemote, SMTO_NORMAL, 10000, &n)) return L"";
    std::wstring s(size_t(n), L'\0');
    if (n && !ReadProcessMemory(FProcess, textAt, s.data(), n * sizeof(wchar_t), nullptr)) return L"";
    return s;
}

int TRemoteWindow::FindRow(HWND lv, int sub, const std::wstring& text) const {
    for (int i = 0, n = Count(lv); i < n; ++i)
        if (_wcsicmp(ItemText(lv, i, sub).c_str(), text.c_str()) == 0) return i;
    return -1;
}

bool TRemoteWindow::Select(HWND lv, int item, DWORD timeoutMs) const {
    LVITEMW it{};
    it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    it.state = LVIS_SELECTED | LVIS_FOCUSED;
    if (!WriteProcessMemory(FProcess, FRemote, &it, sizeof it, nullptr)) return false;
    DWORD_PTR r = 0;
    return SendMessageTimeoutW(lv, LVM_SETITEMSTATE, item, (LPARAM)FRemote, SMTO_NORMAL, timeoutMs, &r) != 0;
}

bool TRemoteWindow::Checked(HWND lv, int item) const {
    DWORD_PTR st = 0;
    SendMessageTimeoutW(lv, LVM_GETITEMSTATE, item, LVIS_STATEIMAGEMASK, SMTO_NORMAL, 10000, &st);
    return ((st & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

bool TRemoteWindow::WaitForRows(HWND lv, DWORD timeoutMs) const {
    DWORD start = GetTickCount();
    while (Count(lv) <= 0) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(200);
    }
    return true;
}
