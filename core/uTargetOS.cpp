#include "uTargetOS.h"

#include <psapi.h>
#include <winternl.h>

#include "Varnholde.h"
#include "mVersion.h"
#include "uProcessUtils.h"

namespace {

TTargetOS g_RealOS;
TTargetOS* g_OS = &g_RealOS;

bool ToPtr(uint64_t addr, void*& p) {
    if (sizeof(void*) < 8 && addr > 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    p = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    return true;
}

using TNtReadVirtualMemory = LONG(NTAPI*)(HANDLE, PVOID, PVOID, SIZE_T, PSIZE_T);

TNtReadVirtualMemory BindNtRead() {
    static TNtReadVirtualMemory fn = [] {
        HMODULE h = GetModuleHandleW(L"ntdll.dll");
        return h ? reinterpret_cast<TNtReadVirtualMemory>(
                       reinterpret_cast<void*>(GetProcAddress(h, "NtReadVirtualMemory")))
                 : nullptr;
    }();
    return fn;
}

}  // namespace

TTargetOS& TargetOS() { return *g_OS; }

TTargetOS* SetTargetOS(TTargetOS* os) {
    TTargetOS* old = g_OS;
    g_OS = os ? os : &g_RealOS;
    return old == &g_RealOS ? nullptr : old;
}

size_t LocalReadableRecords(const void* p, size_t recSize) {
    if (!p || recSize == 0) return 0;
    MEMORY_BASIC_INFORMATION mbi;
    const uint8_t* cur = static_cast<const uint8_t*>(p);
    if (!VirtualQuery(cur, &mbi, sizeof(mbi)) || mbi.State != MEM_COMMIT) return 0;
    void* alloc = mbi.AllocationBase;
    size_t bytes = 0;
    // A view may consist of several regions of one allocation.
    for (;;) {
        if (mbi.State != MEM_COMMIT || mbi.AllocationBase != alloc ||
            (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
            break;
        const uint8_t* end = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
        bytes += static_cast<size_t>(end - cur);
        cur = end;
        if (!VirtualQuery(cur, &mbi, sizeof(mbi))) break;
    }
    return bytes / recSize;
}

DWORD TTargetOS::CurrentProcessId() { return GetCurrentProcessId(); }

BOOL TTargetOS::EnumProcs(DWORD* pids, DWORD cb, DWORD* needed) {
    return ::EnumProcesses(pids, cb, needed);
}

HANDLE TTargetOS::OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    return ::OpenProcess(access, inherit, pid);
}

BOOL TTargetOS::CloseHandle(HANDLE h) { return ::CloseHandle(h); }

HANDLE TTargetOS::CreateToolhelp32Snapshot(DWORD flags, DWORD pid) {
    return ::CreateToolhelp32Snapshot(flags, pid);
}

BOOL TTargetOS::Thread32First(HANDLE snap, THREADENTRY32* te) { return ::Thread32First(snap, te); }
BOOL TTargetOS::Thread32Next(HANDLE snap, THREADENTRY32* te) { return ::Thread32Next(snap, te); }
BOOL TTargetOS::Module32FirstW(HANDLE snap, MODULEENTRY32W* me) { return ::Module32FirstW(snap, me); }
BOOL TTargetOS::Module32NextW(HANDLE snap, MODULEENTRY32W* me) { return ::Module32NextW(snap, me); }

SIZE_T TTargetOS::VirtualQueryEx(HANDLE h, uint64_t addr, MEMORY_BASIC_INFORMATION* mbi, SIZE_T len) {
    void* p;
    if (!ToPtr(addr, p)) return 0;
    return ::VirtualQueryEx(h, p, mbi, len);
}

BOOL TTargetOS::VirtualProtectEx(HANDLE h, uint64_t addr, SIZE_T size, DWORD prot, DWORD* oldProt) {
    void* p;
    if (!ToPtr(addr, p)) return FALSE;
    return ::VirtualProtectEx(h, p, size, prot, oldProt);
}

LONG TTargetOS::NtReadVirtualMemory(HANDLE h, uint64_t addr, void* buf, SIZE_T size, SIZE_T* done) {
    if (done) *done = 0;
    void* p;
    if (!ToPtr(addr, p)) return static_cast<LONG>(0xC000000DL);  // STATUS_INVALID_PARAMETER
    TNtReadVirtualMemory fn = BindNtRead();
    if (!fn) return static_cast<LONG>(0xC0000002L);  // STATUS_NOT_IMPLEMENTED
    return fn(h, p, buf, size, done);
}

DWORD TTargetOS::MappedFileName(HANDLE h, uint64_t addr, wchar_t* buf, DWORD chars) {
    void* p;
    if (!ToPtr(addr, p)) return 0;
    return ::GetMappedFileNameW(h, p, buf, chars);
}

const void* TTargetOS::ApiSetMap(size_t* size) {
    if (size) *size = 0;
    // Own process environment block; the map pointer is at +0x68 in a
    // 64-bit block, +0x38 in a 32-bit one.
    PROCESS_BASIC_INFORMATION pbi{};
    ULONG len = 0;
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &pbi, sizeof(pbi), &len) != 0)
        return nullptr;
    const uint8_t* peb = reinterpret_cast<const uint8_t*>(pbi.PebBaseAddress);
    if (!peb) return nullptr;
    const void* map = *reinterpret_cast<const void* const*>(peb + (sizeof(void*) == 8 ? 0x68 : 0x38));
    if (!map) return nullptr;
    if (size) *size = LocalReadableRecords(map, 1);
    return map;
}

int TTargetOS::ErrorBox(const wchar_t* text, const wchar_t* caption) {
    return MessageBoxW(nullptr, text, caption, MB_ICONERROR | MB_OK);
}

std::wstring TTargetOS::ProcessPath(HANDLE hProcess) { return GetProcessPathByHandle(hProcess); }

bool TTargetOS::Is64BitProcess(HANDLE hProcess) { return ::Is64BitProcess(hProcess); }

HICON TTargetOS::FileIcon(const std::wstring& path) { return GetFileIcon(path); }

int32_t TTargetOS::QueryThreads(DWORD pid, const void** view, TCoreScanThread* t) {
    *view = nullptr;
    PArrThreadIDs v = nullptr;
    int32_t n = ::QueryThreads(pid, v, t);
    *view = v;
    return n;
}

int32_t TTargetOS::QueryModules(DWORD pid, const void** view, TCoreScanThread* t) {
    *view = nullptr;
    PArrStuModule v = nullptr;
    int32_t n = ::QueryModules(pid, v, t);
    *view = v;
    return n;
}

int32_t TTargetOS::QueryMemoryLayout(DWORD pid, const void** view, TCoreScanThread* t) {
    *view = nullptr;
    PArrMemLayout v = nullptr;
    int32_t n = ::QueryMemoryLayout(pid, v, t);
    *view = v;
    return n;
}

void TTargetOS::ReleaseView(const void* view) {
    if (view) UnmapViewOfFile(view);
}

size_t TTargetOS::ViewCapacity(const void* view, size_t recSize) { return LocalReadableRecords(view, recSize); }
