// 64-bit test target. Sets itself up as the word on its command line asks,
// reports what tests need as key=value lines on stdout ending with "ready=1",
// then waits until a line arrives on stdin or stdin closes.
//
//   basic (default): known DLLs, memory blocks with known contents and
//                    protections, a thread with debug registers set.
//   manythreads:     2100 idle threads besides the main one ("tids" lists
//                    their ids, "threadcount" counts them).
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/HookTargetLayout.h"

namespace {

using namespace hooktarget;

void Out(const std::string& line) {
    const std::string l = line + "\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), DWORD(l.size()), &n, nullptr);
}

std::string Hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "0x%llX", (unsigned long long)v);
    return b;
}

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void Report(const std::string& key, uint64_t v) { Out(key + "=" + Hex(v)); }
void Report(const std::string& key, const std::string& v) { Out(key + "=" + v); }

[[noreturn]] void Fail(const std::string& what) {
    Report("error", what + " " + std::to_string(GetLastError()));
    ExitProcess(3);
}

void Fill(void* p, size_t n, uint32_t seed) {
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = Pattern(seed, i);
}

void* AllocFilled(size_t size, uint32_t seed, DWORD finalProtect, DWORD flags = 0) {
    void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE | flags, PAGE_READWRITE);
    if (!p) Fail("VirtualAlloc");
    Fill(p, size, seed);
    DWORD old;
    if (finalProtect != PAGE_READWRITE && !VirtualProtect(p, size, finalProtect, &old)) Fail("VirtualProtect");
    return p;
}

HANDLE g_Stop = nullptr;
alignas(64) volatile uint64_t g_Watch[4];

DWORD WINAPI IdleThread(LPVOID) {
    WaitForSingleObject(g_Stop, INFINITE);
    return 0;
}

void ReportModules() {
    HMODULE mods[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof(mods), &needed)) Fail("EnumProcessModules");
    const DWORD n = std::min<DWORD>(needed / sizeof(HMODULE), 1024);
    Report("modcount", std::to_string(n));
    for (DWORD i = 0; i < n; ++i) {
        wchar_t path[MAX_PATH * 2];
        const DWORD len = GetModuleFileNameW(mods[i], path, MAX_PATH * 2);
        Report("mod." + std::to_string(i), Hex(uint64_t(uintptr_t(mods[i]))) + "|" + Narrow(std::wstring(path, len)));
    }
}

void RunBasic() {
    Report("pid", GetCurrentProcessId());
    Report("main_tid", GetCurrentThreadId());
    wchar_t exe[MAX_PATH * 2];
    const DWORD exeLen = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
    Report("exe", Narrow(std::wstring(exe, exeLen)));
    Report("exe_base", uint64_t(uintptr_t(GetModuleHandleW(nullptr))));

    for (const wchar_t* dll : {L"version.dll", L"shlwapi.dll", L"ws2_32.dll"})
        if (!LoadLibraryW(dll)) Fail("LoadLibrary " + Narrow(dll));
    ReportModules();

    Report("buf", uint64_t(uintptr_t(AllocFilled(kBufSize, kSeedBuf, PAGE_READWRITE))));

    // One allocation, two regions: the second page is read-only.
    auto* bound = static_cast<uint8_t*>(AllocFilled(2 * kPage, kSeedBound, PAGE_READWRITE));
    DWORD old;
    if (!VirtualProtect(bound + kPage, kPage, PAGE_READONLY, &old)) Fail("VirtualProtect bound");
    Report("bound_base", uint64_t(uintptr_t(bound)));
    Report("bound", uint64_t(uintptr_t(bound + kPage)));

    // A committed page followed by reserved ones.
    void* resv = VirtualAlloc(nullptr, kResvPages * kPage, MEM_RESERVE, PAGE_NOACCESS);
    if (!resv || !VirtualAlloc(resv, kPage, MEM_COMMIT, PAGE_READWRITE)) Fail("reserve");
    Fill(resv, kPage, kSeedResv);
    Report("resv", uint64_t(uintptr_t(resv)));

    Report("noacc", uint64_t(uintptr_t(AllocFilled(kPage, kSeedNoAccess, PAGE_NOACCESS))));
    Report("guard", uint64_t(uintptr_t(AllocFilled(kPage, kSeedGuard, PAGE_READWRITE | PAGE_GUARD))));
    Report("exec", uint64_t(uintptr_t(AllocFilled(kPage, kSeedExec, PAGE_EXECUTE))));
    Report("high", uint64_t(uintptr_t(AllocFilled(kHighSize, kSeedHigh, PAGE_READWRITE, MEM_TOP_DOWN))));

    // A view of a file, removed when the target ends.
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    if (!GetTempFileNameW(dir, L"kvt", 0, file)) Fail("GetTempFileName");
    HANDLE hf = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (hf == INVALID_HANDLE_VALUE) Fail("CreateFile");
    std::vector<uint8_t> content(kMappedSize);
    Fill(content.data(), content.size(), kSeedMapped);
    DWORD written;
    if (!WriteFile(hf, content.data(), DWORD(content.size()), &written, nullptr)) Fail("WriteFile");
    HANDLE hm = CreateFileMappingW(hf, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = hm ? MapViewOfFile(hm, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) Fail("MapViewOfFile");
    Report("mapped", uint64_t(uintptr_t(view)));
    Report("mapped_size", kMappedSize);
    Report("mapped_file", Narrow(file));

    // Threads: one with debug registers, one idle.
    g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD drTid = 0, idleTid = 0;
    HANDLE dr = CreateThread(nullptr, 0, IdleThread, nullptr, 0, &drTid);
    HANDLE idle = CreateThread(nullptr, 0, IdleThread, nullptr, 0, &idleTid);
    if (!dr || !idle) Fail("CreateThread");
    CONTEXT ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    if (SuspendThread(dr) == DWORD(-1) || !GetThreadContext(dr, &ctx)) Fail("GetThreadContext");
    ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    ctx.Dr0 = uint64_t(uintptr_t(&g_Watch[0]));
    ctx.Dr1 = uint64_t(uintptr_t(&g_Watch[2]));
    ctx.Dr2 = 0;
    ctx.Dr3 = 0;
    ctx.Dr7 = kDr7;
    if (!SetThreadContext(dr, &ctx)) Fail("SetThreadContext");
    memset(&ctx, 0, sizeof(ctx));
    ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    if (!GetThreadContext(dr, &ctx)) Fail("GetThreadContext");
    ResumeThread(dr);
    Report("dr_tid", drTid);
    Report("dr0", ctx.Dr0);
    Report("dr1", ctx.Dr1);
    Report("dr2", ctx.Dr2);
    Report("dr3", ctx.Dr3);
    Report("dr7", ctx.Dr7);
    Report("tids", Hex(GetCurrentThreadId()) + "," + Hex(drTid) + "," + Hex(idleTid));
}

void RunManyThreads() {
    g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report("pid", GetCurrentProcessId());
    std::string tids = Hex(GetCurrentThreadId());
    constexpr int kThreads = 2100;
    for (int i = 0; i < kThreads; ++i) {
        DWORD tid = 0;
        HANDLE h = CreateThread(nullptr, 64 * 1024, IdleThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, &tid);
        if (!h) Fail("CreateThread");
        CloseHandle(h);
        tids += "," + Hex(tid);
    }
    Report("threadcount", kThreads + 1);
    Report("tids", tids);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "basic";
    if (mode == "basic") {
        RunBasic();
    } else if (mode == "manythreads") {
        RunManyThreads();
    } else {
        Report("error", "unknown mode " + mode);
        return 2;
    }
    Report("ready", 1);
    char c[64];
    DWORD n;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), c, sizeof(c), &n, nullptr);
    return 0;
}
