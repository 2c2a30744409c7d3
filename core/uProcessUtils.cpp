#include "uProcessUtils.h"

#include "PEImage.h"
#include "gClasses.h"
#include "uLog.h"
#include "uTProcList.h"

#include <shellapi.h>

#include <vector>

namespace {

TDriveTableFn g_DriveTable = nullptr;

std::wstring Lower(std::wstring s) {
    if (!s.empty()) CharLowerBuffW(s.data(), DWORD(s.size()));
    return s;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// NT native services, bound by name at their first use.
using NTSTATUS_T = LONG;
using TNtCreateSection = NTSTATUS_T(NTAPI*)(PHANDLE, ACCESS_MASK, PVOID, PLARGE_INTEGER, ULONG, ULONG, HANDLE);
using TNtMapViewOfSection = NTSTATUS_T(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T,
                                               DWORD, ULONG, ULONG);
using TNtUnmapViewOfSection = NTSTATUS_T(NTAPI*)(HANDLE, PVOID);

struct TNtFns {
    TNtCreateSection CreateSection = nullptr;
    TNtMapViewOfSection MapViewOfSection = nullptr;
    TNtUnmapViewOfSection UnmapViewOfSection = nullptr;
};

const TNtFns& NtFns() {
    static const TNtFns fns = [] {
        TNtFns f;
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        if (nt) {
            f.CreateSection = reinterpret_cast<TNtCreateSection>(
                reinterpret_cast<void*>(GetProcAddress(nt, "NtCreateSection")));
            f.MapViewOfSection = reinterpret_cast<TNtMapViewOfSection>(
                reinterpret_cast<void*>(GetProcAddress(nt, "NtMapViewOfSection")));
            f.UnmapViewOfSection = reinterpret_cast<TNtUnmapViewOfSection>(
                reinterpret_cast<void*>(GetProcAddress(nt, "NtUnmapViewOfSection")));
        }
        return f;
    }();
    return fns;
}

template <class F>
F Bind(HMODULE m, const char* name) {
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// File-system redirection: the switch functions and the states each thread
// saved when it switched redirection off. Plain data only: a thread_local
// object with a destructor crashes at thread exit with mingw.
TFsRedirectionFns g_FsFns;
bool g_FsFnsSet = false;
struct TFsSaved {
    bool Disabled;  // the switch-off took effect
    PVOID Old;
};
constexpr unsigned FsStackSize = 16;
thread_local TFsSaved t_FsStack[FsStackSize];
// May exceed FsStackSize: deeper switch-offs find redirection already off
// and only count.
thread_local unsigned t_FsDepth = 0;

}  // namespace

// --- drive table and device paths ---

void SetDriveTable(TDriveTableFn fn) { g_DriveTable = fn; }

std::vector<TDriveEntry> SystemDriveTable() {
    std::vector<TDriveEntry> out;
    wchar_t drives[260];
    const DWORD n = GetLogicalDriveStringsW(260, drives);
    if (n == 0 || n >= 260) return out;
    std::vector<wchar_t> target(32768);
    for (DWORD i = 0; i < n;) {
        const wchar_t* d = drives + i;
        const size_t len = wcsnlen(d, n - i);
        if (len >= 2 && IsDriveLetter(d[0]) && d[1] == L':') {
            const wchar_t name[3] = {d[0], L':', 0};
            if (QueryDosDeviceW(name, target.data(), DWORD(target.size())) > 0) {
                target.back() = 0;
                out.push_back({d[0], target.data()});
            }
        }
        i += DWORD(len) + 1;
    }
    return out;
}

std::wstring DeviceNameToFilePathWith(const wchar_t* FileName, const std::vector<TDriveEntry>& drives) {
    if (!FileName) return L"";
    const std::wstring path(FileName);
    // Already in drive-letter form, as Wine reports mapped files.
    if (path.size() >= 6 && (path.compare(0, 4, L"\\??\\") == 0 || path.compare(0, 4, L"\\\\?\\") == 0) &&
        IsDriveLetter(path[4]) && path[5] == L':')
        return path.substr(4);
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') return path;
    const std::wstring lowPath = Lower(path);
    for (const auto& d : drives) {
        if (d.Target.empty()) continue;
        const std::wstring t = Lower(d.Target);
        if (lowPath.size() < t.size() || lowPath.compare(0, t.size(), t) != 0) continue;
        // Only a whole device name: Volume1 must not match Volume10.
        if (lowPath.size() != t.size() && lowPath[t.size()] != L'\\' && t.back() != L'\\') continue;
        return std::wstring(1, d.Letter) + L":" + path.substr(t.size());
    }
    return L"";
}

std::vector<TDriveEntry> DriveTable() { return g_DriveTable ? g_DriveTable() : SystemDriveTable(); }

std::wstring DeviceNameToFilePath(const wchar_t* FileName) { return DeviceNameToFilePathWith(FileName, DriveTable()); }

// --- process image path ---

TProcessPathFns BindProcessPathFns() {
    TProcessPathFns f;
    HMODULE k32 = LoadLibraryW(L"kernel32.dll");
    HMODULE psapi = nullptr;
    f.QueryFullProcessImageNameW = Bind<decltype(f.QueryFullProcessImageNameW)>(k32, "QueryFullProcessImageNameW");
    f.GetProcessImageFileNameW = Bind<decltype(f.GetProcessImageFileNameW)>(k32, "GetProcessImageFileNameW");
    if (!f.GetProcessImageFileNameW) {
        psapi = LoadLibraryW(L"psapi.dll");
        f.GetProcessImageFileNameW = Bind<decltype(f.GetProcessImageFileNameW)>(psapi, "GetProcessImageFileNameW");
    }
    f.GetModuleFileNameExW = Bind<decltype(f.GetModuleFileNameExW)>(k32, "GetModuleFileNameExW");
    if (!f.GetModuleFileNameExW) {
        if (!psapi) psapi = LoadLibraryW(L"psapi.dll");
        f.GetModuleFileNameExW = Bind<decltype(f.GetModuleFileNameExW)>(psapi, "GetModuleFileNameExW");
    }
    return f;
}

std::wstring GetProcessPathByHandleWith(HANDLE hProcess, const TProcessPathFns& fns) {
    std::vector<wchar_t> buf(32768);
    if (fns.QueryFullProcessImageNameW) {
        DWORD len = DWORD(buf.size());
        if (fns.QueryFullProcessImageNameW(hProcess, 0, buf.data(), &len) && len > 0 && len < buf.size())
            return std::wstring(buf.data(), len);
    }
    if (fns.GetProcessImageFileNameW) {
        const DWORD len = fns.GetProcessImageFileNameW(hProcess, buf.data(), DWORD(buf.size()));
        if (len > 0 && len < buf.size()) {
            buf[len] = 0;
            // A device path that no drive converts falls through to the next way.
            std::wstring p = DeviceNameToFilePath(buf.data());
            if (!p.empty()) return p;
        }
    }
    if (fns.GetModuleFileNameExW) {
        const DWORD len = fns.GetModuleFileNameExW(hProcess, nullptr, buf.data(), DWORD(buf.size()));
        if (len > 0 && len < buf.size()) {
            std::wstring p(buf.data(), len);
            if (p.compare(0, 4, L"\\??\\") == 0) p.erase(0, 4);
            return p;
        }
    }
    return L"";
}

std::wstring GetProcessPathByHandle(HANDLE hProcess) {
    return GetProcessPathByHandleWith(hProcess, BindProcessPathFns());
}

std::wstring ProgramPath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// --- icons ---

HICON GetFileIcon(const std::wstring& FileName) {
    SHFILEINFOW sfi;
    ZeroMemory(&sfi, sizeof(sfi));
    const DWORD_PTR r = SHGetFileInfoW(FileName.c_str(), 0, &sfi, sizeof(sfi),
                                       SHGFI_SYSICONINDEX | SHGFI_ICON | SHGFI_SMALLICON);
    return r > 0 ? sfi.hIcon : nullptr;
}

// --- local image mappings ---

void* MapLocal(const std::wstring& ModPath, HANDLE& hFile, TCoreScanThread* aThread) {
    hFile = CreateFileW(ModPath.c_str(), GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return nullptr;
    const TNtFns& nt = NtFns();
    if (!nt.CreateSection || !nt.MapViewOfSection) {
        QFLog(aThread, 2, L"Failed mapping: %s", GA(ModPath));
        return nullptr;
    }
    HANDLE section = nullptr;
    NTSTATUS_T st = nt.CreateSection(&section, SECTION_ALL_ACCESS, nullptr, nullptr, PAGE_READONLY, SEC_IMAGE, hFile);
    if (st < 0) {
        QFLog(aThread, 2, L"Failed mapping: %s", GA(ModPath));
        QFLog(aThread, 2, L"(NtCreateSection) Native Error [0x%.8x]", GA(uint32_t(st)));
        return nullptr;
    }
    PVOID base = nullptr;
    SIZE_T viewSize = 0;
    st = nt.MapViewOfSection(section, GetCurrentProcess(), &base, 0, 0, nullptr, &viewSize, 1 /* ViewShare */, 0,
                             PAGE_READWRITE);
    CloseHandle(section);
    if (st < 0) {
        QFLog(aThread, 2, L"(NtMapViewOfSection) Native Error [0x%.8x]", GA(uint32_t(st)));
        return nullptr;
    }
    // The image-not-at-base status is a success; the headers are checked
    // here once so that every later reader may rely on them.
    TPEImage pe;
    if (!pe.OpenMappedView(base, viewSize)) {
        QFLog(aThread, 2, L"Failed mapping: %s", GA(ModPath));
        QFLog(aThread, 2, L"Malformed image: %s", GA(pe.Error()));
        UnmapLocal(base);
        return nullptr;
    }
    return base;
}

bool UnmapLocal(void* base) {
    const TNtFns& nt = NtFns();
    return base && nt.UnmapViewOfSection && nt.UnmapViewOfSection(GetCurrentProcess(), base) >= 0;
}

// --- file-system redirection ---

TFsRedirectionFns BindFsRedirectionFns() {
    TFsRedirectionFns f;
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    f.Disable = Bind<decltype(f.Disable)>(k32, "Wow64DisableWow64FsRedirection");
    f.Revert = Bind<decltype(f.Revert)>(k32, "Wow64RevertWow64FsRedirection");
    f.Enable = Bind<decltype(f.Enable)>(k32, "Wow64EnableWow64FsRedirection");
    return f;
}

void SetFsRedirectionFns(const TFsRedirectionFns* fns) {
    g_FsFnsSet = fns != nullptr;
    g_FsFns = fns ? *fns : TFsRedirectionFns();
}

bool ChangeFSRedirection(bool bDisable) {
    if (!g_b64Bit) return true;
    try {
        const TFsRedirectionFns f = g_FsFnsSet ? g_FsFns : BindFsRedirectionFns();
        if (bDisable) {
            if (!f.Disable) return true;
            if (t_FsDepth < FsStackSize) {
                TFsSaved& s = t_FsStack[t_FsDepth];
                s = TFsSaved{false, nullptr};
                s.Disabled = f.Disable(&s.Old) != FALSE;
            }
            ++t_FsDepth;
        } else if (t_FsDepth > 0) {
            // Back to the state before the matching switch-off.
            --t_FsDepth;
            if (t_FsDepth < FsStackSize) {
                const TFsSaved& s = t_FsStack[t_FsDepth];
                if (s.Disabled && f.Revert) f.Revert(s.Old);
            }
        } else if (f.Enable) {
            f.Enable(TRUE);
        }
        return true;
    } catch (...) {
        return false;
    }
}
