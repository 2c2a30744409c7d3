#include "RemoteWindow.h"

#include <algorithm>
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
            else
                FHooks = h;
        } else if (cls == STATUSCLASSNAMEW) {
            FStatus = h;
        } else if (cls.rfind(L"RICHEDIT", 0) == 0 || cls.rfind(L"RichEdit", 0) == 0) {
            FLog = h;
        }
    }
    FChildren = c.all;
    return FProcesses && FModules && FHooks && FStatus && FLog && Alloc();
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

HWND TRemoteWindow::Child(const std::wstring& caption) const {
    for (HWND h : FChildren)
        if (Text(h) == caption) return h;
    return nullptr;
}

std::wstring TRemoteWindow::Text(HWND h) const {
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 10000, &n)) return L"";
    std::wstring s(size_t(n) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXT, s.size(), (LPARAM)s.data(), SMTO_NORMAL, 10000, &got)) return L"";
    s.resize(size_t(got));
    return s;
}

void TRemoteWindow::Click(HWND button) const {
    PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED), (LPARAM)button);
}

namespace {
struct TTopFind {
    DWORD pid;
    const std::wstring* cls;
    const std::wstring* caption;
    HWND found;
};
BOOL CALLBACK FindTop(HWND h, LPARAM l) {
    auto* f = reinterpret_cast<TTopFind*>(l);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid != f->pid || !IsWindowVisible(h)) return TRUE;
    if (!f->cls->empty() && ClassOf(h) != *f->cls) return TRUE;
    if (!f->caption->empty()) {
        wchar_t t[256] = {};
        GetWindowTextW(h, t, 256);
        if (*f->caption != t) return TRUE;
    }
    f->found = h;
    return FALSE;
}
}  // namespace

HWND TRemoteWindow::FindTopLevel(const std::wstring& cls, const std::wstring& caption) const {
    TTopFind f{FPid, &cls, &caption, nullptr};
    EnumWindows(FindTop, (LPARAM)&f);
    return f.found;
}

namespace {
struct TWindowList {
    DWORD pid;
    std::wstring text;
};
BOOL CALLBACK ListTop(HWND h, LPARAM p) {
    auto* l = reinterpret_cast<TWindowList*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid != l->pid || !IsWindowVisible(h)) return TRUE;
    wchar_t t[256] = {};
    InternalGetWindowText(h, t, 256);
    l->text += ClassOf(h) + L" '" + t + L"'\n";
    return TRUE;
}
}  // namespace

std::wstring TRemoteWindow::TopLevelWindows() const {
    TWindowList l{FPid, L""};
    EnumWindows(ListTop, (LPARAM)&l);
    return l.text;
}

bool TRemoteWindow::WaitForStatus(const std::wstring& part, DWORD timeoutMs) const {
    const DWORD start = GetTickCount();
    while (Status().find(part) == std::wstring::npos) {
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(100);
    }
    return true;
}

COLORREF TRemoteWindow::RowBackground(HWND lv, int item) const {
    // The last column's cell: its text is short, the cell's right end holds
    // only the row's background.
    // The row scrolled into view and painted.
    DWORD_PTR done = 0;
    SendMessageTimeoutW(lv, LVM_ENSUREVISIBLE, item, FALSE, SMTO_NORMAL, 10000, &done);
    UpdateWindow(lv);
    Sleep(50);
    RECT r{};
    r.left = LVIR_BOUNDS;
    if (!WriteProcessMemory(FProcess, FRemote, &r, sizeof r, nullptr)) return CLR_INVALID;
    DWORD_PTR ok = 0;
    if (!SendMessageTimeoutW(lv, LVM_GETITEMRECT, item, (LPARAM)FRemote, SMTO_NORMAL, 10000, &ok) || !ok)
        return CLR_INVALID;
    if (!ReadProcessMemory(FProcess, FRemote, &r, sizeof r, nullptr)) return CLR_INVALID;
    RECT client;
    GetClientRect(lv, &client);
    POINT pt{std::min(r.right, client.right) - 4, (r.top + r.bottom) / 2};
    // Read from the screen: another process's window DC gives no pixels.
    ClientToScreen(lv, &pt);
    HDC dc = GetDC(nullptr);
    COLORREF c = GetPixel(dc, pt.x, pt.y);
    ReleaseDC(nullptr, dc);
    return c;
}

std::vector<std::wstring> TRemoteWindow::Columns(HWND lv) const {
    std::vector<std::wstring> cols;
    auto* textAt = static_cast<BYTE*>(FRemote) + 512;
    for (int c = 0;; ++c) {
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT;
        col.pszText = reinterpret_cast<wchar_t*>(textAt);
        col.cchTextMax = 256;
        if (!WriteProcessMemory(FProcess, FRemote, &col, sizeof col, nullptr)) break;
        DWORD_PTR ok = 0;
        if (!SendMessageTimeoutW(lv, LVM_GETCOLUMNW, c, (LPARAM)FRemote, SMTO_NORMAL, 10000, &ok) || !ok) break;
        wchar_t buf[257] = {};
        if (!ReadProcessMemory(FProcess, textAt, buf, 256 * sizeof(wchar_t), nullptr)) break;
        cols.push_back(buf);
    }
    return cols;
}
