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

#include <cstring>
#include <string>
#include <vector>

#include "../common/HookTargetLayout.h"
#include "../common/TargetSupport.h"

namespace {

using namespace hooktarget;
using namespace targetsupport;

// A block filled with the layout's pattern for seed.
void* AllocSeeded(size_t size, uint32_t seed, DWORD finalProtect, DWORD flags = 0) {
    return AllocFilled(size, finalProtect, [seed](size_t i) { return Pattern(seed, i); }, flags);
}

HANDLE g_Stop = nullptr;
alignas(64) volatile uint64_t g_Watch[4];

DWORD WINAPI IdleThread(LPVOID) {
    WaitForSingleObject(g_Stop, INFINITE);
    return 0;
}

void RunBasic() {
    Report("pid", GetCurrentProcessId());
    Report("main_tid", GetCurrentThreadId());
    Report("exe", Narrow(ModulePath(nullptr)));
    Report("exe_base", A(GetModuleHandleW(nullptr)));

    for (const wchar_t* dll : {L"version.dll", L"shlwapi.dll", L"ws2_32.dll"})
        if (!LoadLibraryW(dll)) Fail("LoadLibrary " + Narrow(dll));
    ReportModules();

    Report("buf", uint64_t(uintptr_t(AllocSeeded(kBufSize, kSeedBuf, PAGE_READWRITE))));

    // One allocation, two regions: the second page is read-only.
    auto* bound = static_cast<uint8_t*>(AllocSeeded(2 * kPage, kSeedBound, PAGE_READWRITE));
    DWORD old;
    if (!VirtualProtect(bound + kPage, kPage, PAGE_READONLY, &old)) Fail("VirtualProtect bound");
    Report("bound_base", uint64_t(uintptr_t(bound)));
    Report("bound", uint64_t(uintptr_t(bound + kPage)));

    // A committed page followed by reserved ones.
    void* resv = ReserveWithFirstPage(kResvPages * kPage, kPage, [](size_t i) { return Pattern(kSeedResv, i); });
    Report("resv", uint64_t(uintptr_t(resv)));

    Report("noacc", uint64_t(uintptr_t(AllocSeeded(kPage, kSeedNoAccess, PAGE_NOACCESS))));
    Report("guard", uint64_t(uintptr_t(AllocSeeded(kPage, kSeedGuard, PAGE_READWRITE | PAGE_GUARD))));
    Report("exec", uint64_t(uintptr_t(AllocSeeded(kPage, kSeedExec, PAGE_EXECUTE))));
    Report("high", uint64_t(uintptr_t(AllocSeeded(kHighSize, kSeedHigh, PAGE_READWRITE, MEM_TOP_DOWN))));

    // A view of a file, removed when the target ends.
    std::vector<uint8_t> content(kMappedSize);
    for (size_t i = 0; i < content.size(); ++i) content[i] = Pattern(kSeedMapped, i);
    MapTempFile(L"kvt", content);
    Report("mapped_size", kMappedSize);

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
    ReadyAndWait();
    return 0;
}
