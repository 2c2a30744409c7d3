#include "uHardwareBreakpoints.h"

#include <cstring>
#include <vector>

#include "UIntList.h"
#include "Varnholde.h"
#include "uLog.h"
#include "uTHookList.h"
#include "uTProcList.h"

namespace hwbp {

const TOpenThread pOpenThreadNT = reinterpret_cast<TOpenThread>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "OpenThread")));

HANDLE OpenThread(DWORD dwAccess, bool bInheritHandle, DWORD dwThreadID) {
    if (!pOpenThreadNT) return nullptr;
    return pOpenThreadNT(dwAccess, bInheritHandle ? TRUE : FALSE, dwThreadID);
}

bool IsSet(uint32_t I, int32_t Bit) { return Bit >= 0 && Bit < 32 && ((I >> Bit) & 1u) != 0; }

bool BreakpointEnabled(uint64_t dr7, int32_t n) {
    return IsSet(uint32_t(dr7), 2 * n + 1) || IsSet(uint32_t(dr7), 2 * n);
}

std::wstring BreakpointCondition(uint64_t dr7, int32_t n) {
    switch ((uint32_t(dr7) >> (16 + 4 * n)) & 3u) {
        case 0: return L"HW Breakpoint - OnExecution";
        case 1: return L"HW Breakpoint - Data OnWrite";
        case 2: return L"HW Breakpoint - I/O ReadWrite";
        default: return L"HW Breakpoint - Data OnAccess";
    }
}

int32_t AddBreakpointHooks(TProcess* aproc, uint32_t tid, const TDebugRegisters& regs, bool b64) {
    std::vector<THook*> hooks;
    for (int32_t n = 0; n < 4; ++n) {
        if (!BreakpointEnabled(regs.Dr7, n)) continue;
        const uint64_t addr = b64 ? regs.Dr[n] : uint64_t(uint32_t(regs.Dr[n]));
        auto* h = new THook;
        h->OwnerProcess = aproc;
        h->_Type = htHWBP;
        h->dwVAStart = 2 * n + 1;
        h->dwSize = tid;
        h->dwOrgSize = int64_t(b64 ? regs.Dr7 : uint64_t(uint32_t(regs.Dr7)));
        h->dwVAEnd = int64_t(addr);
        h->sredInfo = Format(b64 ? L"Dr%d = 0x%.16x" : L"Dr%d = 0x%.8x", GA(n, int64_t(addr)));
        h->sOrgInstr = BreakpointCondition(regs.Dr7, n);
        const std::string sym = aproc->GetSymbolForAddress(int64_t(addr), true, false, b64);
        h->sHookedObj = Format(L"[%d]%s->THREAD[%d]->%s", GA(aproc->PID, aproc->Name, tid, sym));
        hooks.push_back(h);
    }
    // Texts done: only now the append lock.
    for (THook* h : hooks) aproc->HookList->Add(h);
    return int32_t(hooks.size());
}

}  // namespace hwbp

namespace {

// A stale id may name a thread of another process by now (ids are reused),
// even one of the scanner's own.
bool BelongsTo(HANDLE hThread, uint32_t pid) { return GetProcessIdOfThread(hThread) == pid; }

bool ThreadOfProcess(uint32_t tid, uint32_t pid) {
    HANDLE h = hwbp::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, false, tid);
    if (!h) return false;
    const bool own = BelongsTo(h, pid);
    CloseHandle(h);
    return own;
}

// The x86 context of a suspended thread; a failed read leaves zeros.
hwbp::TDebugRegisters ReadX86Registers(HANDLE h) {
    hwbp::TDebugRegisters r;
#ifdef _WIN64
    WOW64_CONTEXT ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.ContextFlags = 0x1001F;
    Wow64GetThreadContext(h, &ctx);
#else
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.ContextFlags = 0x1001F;
    GetThreadContext(h, &ctx);
#endif
    r.Dr[0] = ctx.Dr0;
    r.Dr[1] = ctx.Dr1;
    r.Dr[2] = ctx.Dr2;
    r.Dr[3] = ctx.Dr3;
    r.Dr7 = ctx.Dr7;
    return r;
}

// Suspend and resume, plus the query right to check the owner.
constexpr DWORD kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;

}  // namespace

int32_t GetHardwareBreakpoints(TProcess* aproc) {
    int32_t count = 0;
    const DWORD self = GetCurrentThreadId();
    for (int32_t i = 0; i < aproc->Threads->Count(); ++i) {
        const DWORD tid = DWORD(aproc->Threads->Get(i));
        if (tid == self) continue;
        HANDLE h = hwbp::OpenThread(kThreadAccess, false, tid);
        if (!h) continue;
        hwbp::TDebugRegisters regs;
        bool read = false;
        if (BelongsTo(h, aproc->PID) && SuspendThread(h) != DWORD(-1)) {
            regs = ReadX86Registers(h);
            ResumeThread(h);
            read = true;
        }
        CloseHandle(h);
        // The thread runs again before any lock is taken.
        if (read) count += hwbp::AddBreakpointHooks(aproc, tid, regs, false);
    }
    return count;
}

int32_t GetHardwareBreakpoints64(TProcess* aproc, TCoreScanThread* aThread) {
    int32_t count = 0;
    for (int32_t i = 0; i < aproc->Threads->Count(); ++i) {
        const DWORD tid = DWORD(aproc->Threads->Get(i));
        if (!ThreadOfProcess(tid, aproc->PID)) continue;
        PContext64 ctx = nullptr;
        const int32_t r = QueryContext(tid, ctx, aThread);
        hwbp::TDebugRegisters regs;
        const bool read = r > 0 && ctx;
        if (read) {
            regs.Dr[0] = uint64_t(ctx->Dr0);
            regs.Dr[1] = uint64_t(ctx->Dr1);
            regs.Dr[2] = uint64_t(ctx->Dr2);
            regs.Dr[3] = uint64_t(ctx->Dr3);
            regs.Dr7 = uint64_t(ctx->Dr7);
        }
        if (ctx) UnmapViewOfFile(ctx);
        if (read) count += hwbp::AddBreakpointHooks(aproc, tid, regs, true);
    }
    return count;
}
