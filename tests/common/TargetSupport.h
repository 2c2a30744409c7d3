// Building blocks of the test targets: programs that set themselves up, report
// what the tests need as "key=value" lines on stdout ending with "ready=1",
// then wait for a line on stdin. Header only, so that the 64-bit target
// programs and the 32-bit test that starts itself as a target share it.
#pragma once

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace targetsupport {

inline void Out(const std::string& line) {
    const std::string l = line + "\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), DWORD(l.size()), &n, nullptr);
}

inline std::string Hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "0x%llX", (unsigned long long)v);
    return b;
}

inline std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

inline void Report(const std::string& key, uint64_t v) { Out(key + "=" + Hex(v)); }
inline void Report(const std::string& key, const std::string& v) { Out(key + "=" + v); }
inline uint64_t A(const void* p) { return uint64_t(uintptr_t(p)); }

[[noreturn]] inline void Fail(const std::string& what) {
    Report("error", what + " " + std::to_string(GetLastError()));
    ExitProcess(3);
}

// The byte pattern of the model targets' blocks.
inline uint8_t ModelByte(uint64_t i) { return uint8_t((i * 7 + 3) & 0xFF); }

// A block filled with byteAt(i), then given its final protection.
template <class F>
void* AllocFilled(size_t size, DWORD finalProtect, F byteAt, DWORD flags = 0) {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE | flags, PAGE_READWRITE));
    if (!p) Fail("VirtualAlloc");
    for (size_t i = 0; i < size; ++i) p[i] = byteAt(i);
    DWORD old;
    if (finalProtect != PAGE_READWRITE && !VirtualProtect(p, size, finalProtect, &old)) Fail("VirtualProtect");
    return p;
}

// One committed page, filled with byteAt(i), followed by reserved ones.
template <class F>
void* ReserveWithFirstPage(size_t reserveSize, size_t page, F byteAt) {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, reserveSize, MEM_RESERVE, PAGE_NOACCESS));
    if (!p || !VirtualAlloc(p, page, MEM_COMMIT, PAGE_READWRITE)) Fail("reserve");
    for (size_t i = 0; i < page; ++i) p[i] = byteAt(i);
    return p;
}

// An address in a free region (reserved, then released).
inline void* FreeAddress() {
    void* f = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    if (!f || !VirtualFree(f, 0, MEM_RELEASE)) Fail("free");
    return f;
}

inline std::wstring ModulePath(HMODULE m) {
    wchar_t path[MAX_PATH * 2];
    const DWORD len = GetModuleFileNameW(m, path, MAX_PATH * 2);
    return std::wstring(path, len);
}

// "modcount" and "mod.N" = 0xBASE|path in the loader's order; with sizes also
// "modsize.N".
inline void ReportModules(bool withSizes = false) {
    HMODULE mods[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof(mods), &needed)) Fail("EnumProcessModules");
    const DWORD n = std::min<DWORD>(needed / sizeof(HMODULE), 1024);
    Report("modcount", std::to_string(n));
    for (DWORD i = 0; i < n; ++i) {
        Report("mod." + std::to_string(i), Hex(A(mods[i])) + "|" + Narrow(ModulePath(mods[i])));
        if (withSizes) {
            MODULEINFO mi{};
            GetModuleInformation(GetCurrentProcess(), mods[i], &mi, sizeof(mi));
            Report("modsize." + std::to_string(i), mi.SizeOfImage);
        }
    }
}

// A DLL file mapped as an image: a module the loader does not list.
inline void* MapImage(const std::wstring& path) {
    HANDLE hf = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hs = hf == INVALID_HANDLE_VALUE ? nullptr
                                           : CreateFileMappingW(hf, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    void* img = hs ? MapViewOfFile(hs, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!img) Fail("image view");
    return img;
}

// A read-only view of a new temp file holding content; the file goes when the
// target ends. Reports "mapped" and "mapped_file".
inline void* MapTempFile(const wchar_t* prefix, const std::vector<uint8_t>& content) {
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    if (!GetTempFileNameW(dir, prefix, 0, file)) Fail("GetTempFileName");
    HANDLE hf = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (hf == INVALID_HANDLE_VALUE) Fail("CreateFile");
    DWORD written;
    if (!WriteFile(hf, content.data(), DWORD(content.size()), &written, nullptr)) Fail("WriteFile");
    HANDLE hm = CreateFileMappingW(hf, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = hm ? MapViewOfFile(hm, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) Fail("MapViewOfFile");
    Report("mapped", A(view));
    Report("mapped_file", Narrow(file));
    return view;
}

// "tids": every thread of this process, as the system lists them.
inline void ReportThreadIds() {
    std::string tids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    if (snap != INVALID_HANDLE_VALUE && Thread32First(snap, &te)) {
        do {
            if (te.th32OwnerProcessID == GetCurrentProcessId()) tids += (tids.empty() ? "" : ",") + Hex(te.th32ThreadID);
        } while (Thread32Next(snap, &te));
    }
    if (snap != INVALID_HANDLE_VALUE) CloseHandle(snap);
    Report("tids", tids);
}

// "ready=1", then waits until a line arrives on stdin or stdin closes.
inline void ReadyAndWait() {
    Report("ready", 1);
    char c[64];
    DWORD got;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), c, sizeof(c), &got, nullptr);
}

}  // namespace targetsupport
