// A scripted operating system for the process and module listers: processes,
// threads, module snapshots, memory regions with their bytes, mapped names,
// an api-set map and server answers, all from tables the test fills.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VarnholdeWire.h"
#include "uTargetOS.h"

class ScriptedTargetOS : public TTargetOS {
public:
    // --- processes -------------------------------------------------------
    struct Proc {
        std::wstring path;
        bool is64 = false;
    };
    DWORD selfPid = 99999;
    std::vector<DWORD> pids;
    DWORD enumError = 0;  // non-zero: EnumProcs fails with it
    std::map<DWORD, Proc> openable;  // processes that open; others fail
    DWORD openError = ERROR_ACCESS_DENIED;
    int openCount = 0, closeCount = 0, errorBoxes = 0;

    // --- snapshots -------------------------------------------------------
    std::vector<std::pair<DWORD, DWORD>> threads;  // (pid, tid), whole system
    DWORD threadSnapError = 0, threadFirstError = 0;
    std::vector<MODULEENTRY32W> modules;
    DWORD moduleSnapError = 0, moduleFirstError = 0;
    DWORD lastSnapFlags = 0;

    // --- memory ----------------------------------------------------------
    struct Region {
        Region(uint64_t base, uint64_t allocBase, uint64_t size, DWORD state, DWORD protect, DWORD type,
               std::wstring mappedName = L"", DWORD mappedError = 0, bool unreadable = false)
            : base(base), allocBase(allocBase), size(size), state(state), protect(protect), type(type),
              mappedName(std::move(mappedName)), mappedError(mappedError), unreadable(unreadable) {}
        uint64_t base, allocBase, size;
        DWORD state, protect, type;
        std::wstring mappedName;  // as the system reports it
        DWORD mappedError;        // non-zero: the name query fails with it
        bool unreadable;          // reads touching it fail
    };
    std::vector<Region> regions;  // ascending, gaps are free memory
    DWORD queryError = 0;         // non-zero: every region query fails
    bool protectFails = false;
    struct ProtectCall {
        uint64_t addr;
        SIZE_T size;
        DWORD prot;
    };
    std::vector<ProtectCall> protectCalls;
    std::vector<uint64_t> nameQueries;

    // The byte the scripted target holds at addr.
    static uint8_t ByteAt(uint64_t addr) { return uint8_t((addr >> 3) ^ (addr >> 11) ^ 0xA5); }

    // --- api-set map, server ---------------------------------------------
    std::vector<uint8_t> apiSetMap;
    bool haveApiSetMap = false;
    std::vector<aThread> srvThreads;
    std::vector<x64MODULEENTRY32W> srvModules;
    std::vector<_x64MEMORY_BASIC_INFORMATION> srvLayout;
    int32_t srvCountOverride = 0;  // non-zero: the count a query reports
    bool srvNoView = false;
    int viewsReleased = 0;

    // ----------------------------------------------------------------------
    static HANDLE ProcHandle(DWORD pid) { return reinterpret_cast<HANDLE>(uintptr_t(0x10000) + pid * 4); }
    static constexpr uintptr_t kSnap = 0x7000;

    DWORD CurrentProcessId() override { return selfPid; }

    BOOL EnumProcs(DWORD* ids, DWORD cb, DWORD* needed) override {
        if (enumError) {
            SetLastError(enumError);
            return FALSE;
        }
        size_t fit = std::min<size_t>(pids.size(), cb / sizeof(DWORD));
        std::memcpy(ids, pids.data(), fit * sizeof(DWORD));
        *needed = DWORD(fit * sizeof(DWORD));
        return TRUE;
    }

    HANDLE OpenProcess(DWORD, BOOL, DWORD pid) override {
        if (!openable.count(pid)) {
            SetLastError(openError);
            return nullptr;
        }
        ++openCount;
        return ProcHandle(pid);
    }

    BOOL CloseHandle(HANDLE) override {
        ++closeCount;
        return TRUE;
    }

    int ErrorBox(const wchar_t*, const wchar_t*) override {
        ++errorBoxes;
        return IDOK;
    }

    HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) override {
        lastSnapFlags = flags;
        DWORD err = (flags & TH32CS_SNAPTHREAD) ? threadSnapError : moduleSnapError;
        if (err) {
            SetLastError(err);
            return INVALID_HANDLE_VALUE;
        }
        ++openCount;
        cursor = 0;
        return reinterpret_cast<HANDLE>(kSnap);
    }

    BOOL Thread32First(HANDLE, THREADENTRY32* te) override {
        cursor = 0;
        if (threadFirstError) {
            SetLastError(threadFirstError);
            return FALSE;
        }
        return Thread32Next(nullptr, te);
    }
    BOOL Thread32Next(HANDLE, THREADENTRY32* te) override {
        if (te->dwSize != sizeof(THREADENTRY32) || cursor >= threads.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        te->th32OwnerProcessID = threads[cursor].first;
        te->th32ThreadID = threads[cursor].second;
        ++cursor;
        return TRUE;
    }

    BOOL Module32FirstW(HANDLE, MODULEENTRY32W* me) override {
        cursor = 0;
        if (moduleFirstError) {
            SetLastError(moduleFirstError);
            return FALSE;
        }
        return Module32NextW(nullptr, me);
    }
    BOOL Module32NextW(HANDLE, MODULEENTRY32W* me) override {
        if (me->dwSize != sizeof(MODULEENTRY32W) || cursor >= modules.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        *me = modules[cursor++];
        me->dwSize = sizeof(MODULEENTRY32W);
        return TRUE;
    }

    const Region* Find(uint64_t addr) const {
        for (const Region& r : regions)
            if (addr >= r.base && addr - r.base < r.size) return &r;
        return nullptr;
    }

    SIZE_T VirtualQueryEx(HANDLE, uint64_t addr, MEMORY_BASIC_INFORMATION* mbi, SIZE_T len) override {
        if (queryError || len != sizeof(MEMORY_BASIC_INFORMATION)) {
            SetLastError(queryError ? queryError : ERROR_BAD_LENGTH);
            return 0;
        }
        std::memset(mbi, 0, sizeof(*mbi));
        const Region* r = Find(addr);
        if (r) {
            // As the system answers: from the page holding addr to the
            // region's end.
            const uint64_t page = std::max(r->base, addr & ~uint64_t(0xFFF));
            mbi->BaseAddress = reinterpret_cast<void*>(uintptr_t(page));
            mbi->AllocationBase = reinterpret_cast<void*>(uintptr_t(r->allocBase));
            mbi->RegionSize = SIZE_T(r->base + r->size - page);
            mbi->State = r->state;
            mbi->Protect = r->protect;
            mbi->Type = r->type;
            return sizeof(*mbi);
        }
        // Free memory up to the next region (or the top of 4 GB).
        uint64_t pageBase = addr & ~uint64_t(0xFFF), next = 0x100000000ull;
        if (addr >= next) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        for (const Region& x : regions)
            if (x.base > addr && x.base < next) next = x.base;
        mbi->BaseAddress = reinterpret_cast<void*>(uintptr_t(pageBase));
        mbi->RegionSize = SIZE_T(next - pageBase);
        mbi->State = MEM_FREE;
        mbi->Protect = PAGE_NOACCESS;
        return sizeof(*mbi);
    }

    BOOL VirtualProtectEx(HANDLE, uint64_t addr, SIZE_T size, DWORD prot, DWORD* old) override {
        if (protectFails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        protectCalls.push_back({addr, size, prot});
        const Region* r = Find(addr);
        *old = r ? r->protect : PAGE_NOACCESS;
        return TRUE;
    }

    LONG NtReadVirtualMemory(HANDLE, uint64_t addr, void* buf, SIZE_T size, SIZE_T* done) override {
        SIZE_T i = 0;
        for (; i < size; ++i) {
            const Region* r = Find(addr + i);
            if (!r || r->unreadable || r->state != MEM_COMMIT) break;
            static_cast<uint8_t*>(buf)[i] = ByteAt(addr + i);
        }
        if (done) *done = i;
        return i == size ? 0 : static_cast<LONG>(0x8000000DL);  // STATUS_PARTIAL_COPY
    }

    DWORD MappedFileName(HANDLE, uint64_t addr, wchar_t* buf, DWORD chars) override {
        nameQueries.push_back(addr);
        for (const Region& r : regions) {
            if (r.allocBase != addr && r.base != addr) continue;
            if (r.mappedError) {
                SetLastError(r.mappedError);
                return 0;
            }
            DWORD n = DWORD(std::min<size_t>(r.mappedName.size(), chars - 1));
            std::memcpy(buf, r.mappedName.data(), n * sizeof(wchar_t));
            buf[n] = 0;
            return n;
        }
        SetLastError(ERROR_FILE_INVALID);
        return 0;
    }

    const void* ApiSetMap(size_t* size) override {
        *size = haveApiSetMap ? apiSetMap.size() : 0;
        return haveApiSetMap ? apiSetMap.data() : nullptr;
    }

    std::wstring ProcessPath(HANDLE h) override {
        for (auto& [pid, p] : openable)
            if (ProcHandle(pid) == h) return p.path;
        return L"";
    }
    bool Is64BitProcess(HANDLE h) override {
        for (auto& [pid, p] : openable)
            if (ProcHandle(pid) == h) return p.is64;
        return false;
    }
    std::wstring iconPath;  // the one image with an icon
    HICON FileIcon(const std::wstring& path) override {
        return path == iconPath ? CopyIcon(LoadIcon(nullptr, IDI_APPLICATION)) : nullptr;
    }

    template <class T>
    int32_t Answer(const std::vector<T>& v, const void** view) {
        *view = srvNoView || v.empty() ? nullptr : v.data();
        return srvCountOverride ? srvCountOverride : int32_t(v.size());
    }
    int32_t QueryThreads(DWORD, const void** view, TCoreScanThread*) override { return Answer(srvThreads, view); }
    int32_t QueryModules(DWORD, const void** view, TCoreScanThread*) override { return Answer(srvModules, view); }
    int32_t QueryMemoryLayout(DWORD, const void** view, TCoreScanThread*) override {
        return Answer(srvLayout, view);
    }
    void ReleaseView(const void* v) override {
        if (v) ++viewsReleased;
    }
    size_t ViewCapacity(const void* v, size_t recSize) override {
        if (v == srvThreads.data()) return srvThreads.size() * sizeof(aThread) / recSize;
        if (v == srvModules.data()) return srvModules.size() * sizeof(x64MODULEENTRY32W) / recSize;
        if (v == srvLayout.data()) return srvLayout.size() * sizeof(_x64MEMORY_BASIC_INFORMATION) / recSize;
        return 0;
    }

private:
    size_t cursor = 0;
};

// Installs a scripted OS for the life of the object.
class ScopedTargetOS {
public:
    explicit ScopedTargetOS(TTargetOS* os) { prev = SetTargetOS(os); }
    ~ScopedTargetOS() { SetTargetOS(prev); }

private:
    TTargetOS* prev;
};

inline MODULEENTRY32W ModEntry(const wchar_t* name, const wchar_t* path, uint64_t base, uint32_t size) {
    MODULEENTRY32W me;
    std::memset(&me, 0, sizeof(me));
    me.dwSize = sizeof(me);
    wcsncpy(me.szModule, name, MAX_MODULE_NAME32);
    wcsncpy(me.szExePath, path, MAX_PATH - 1);
    me.modBaseAddr = reinterpret_cast<BYTE*>(uintptr_t(base));
    me.modBaseSize = size;
    return me;
}
