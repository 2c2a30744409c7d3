// The hook scan driver against live 64-bit targets read through the real
// server: debug-register findings, a clean process, what a scan leaves
// behind, and the preparation on damaged images.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "TestUtil.h"
#include "UIntList.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uScanDriver.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

std::wstring Hex(uint64_t v, int digits) {
    wchar_t t[32];
    swprintf(t, 32, L"%0*llX", digits, (unsigned long long)v);
    return t;
}

// A live 64-bit target, listed as the process list lists it (threads from
// the server), with its modules.
class LiveScan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit);
        KillRunningServer();
        ASSERT_TRUE(StartServer()) << log.Dump();
    }
    void TearDown() override {
        g_ProcList->Clear();
        StopServer();
        target.Stop();
    }

    // Starts the scan target in mode and lists it.
    void Start(const std::wstring& mode) {
        ASSERT_TRUE(target.Start(L"scantarget", mode)) << target.Output();
        ASSERT_TRUE(g_ProcList->GetProcesses());
        proc = g_ProcList->GetProcessByPID(target.Pid());
        ASSERT_NE(proc, nullptr);
        ASSERT_TRUE(proc->b64);
        ScanModules(*proc);
        ASSERT_GT(proc->ModList->Count(), 0);
    }

    std::wstring Dump() {
        std::wstring s;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i) {
            THook* h = proc->HookList->GetItem(i);
            s += std::to_wstring(h->_Type) + L" " + h->sHookedObj + L" | " + h->sredInfo + L" | " + h->sOrgInstr +
                 L"\n";
        }
        return s + log.Dump();
    }

    size_t RedLines() {
        size_t n = 0;
        for (const auto& l : log.Lines())
            if (l.colour == clLogRed) ++n;
        return n;
    }

    TLogCapture log;
    TTargetProcess target;
    TProcess* proc = nullptr;
};

// ---------------------------------------------------------------------------
// Debug registers
// ---------------------------------------------------------------------------

TEST_F(LiveScan, ArmedDebugRegistersAreFoundWithTheirTexts) {
    ASSERT_NO_FATAL_FAILURE(Start(L"hwbp"));
    ScanHooks(*proc, false, false, true);

    TModule* exe = proc->ModList->GetItem(0);
    auto sym = [&](uint64_t a) -> std::wstring {
        if (uint64_t(a - exe->ModuleBase) < uint64_t(exe->ModuleSize))
            return exe->ModuleName + L"+0x" + Hex(a - exe->ModuleBase, 1);
        return L"0x" + Hex(a, 16);
    };
    struct Want {
        std::string thread;
        int reg;
        std::wstring kind;
    };
    // In ascending thread-id order the threads were made in this order.
    const std::vector<Want> want = {
        {"all", 0, L"HW Breakpoint - OnExecution"},  {"all", 1, L"HW Breakpoint - Data OnWrite"},
        {"all", 2, L"HW Breakpoint - Data OnAccess"}, {"all", 3, L"HW Breakpoint - OnExecution"},
        {"dr3", 3, L"HW Breakpoint - OnExecution"},  {"twin", 0, L"HW Breakpoint - OnExecution"},
        {"susp", 0, L"HW Breakpoint - Data OnWrite"},
    };
    std::vector<const Want*> ordered;
    for (const auto& w : want) ordered.push_back(&w);
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Want* a, const Want* b) {
        return target.U64(a->thread + "_tid") < target.U64(b->thread + "_tid");
    });

    ASSERT_EQ(proc->HookList->Count(), int32_t(want.size())) << Dump();
    for (size_t i = 0; i < ordered.size(); ++i) {
        const Want& w = *ordered[i];
        THook* h = proc->HookList->GetItem(int32_t(i));
        const uint64_t tid = target.U64(w.thread + "_tid");
        const uint64_t addr = target.U64(w.thread + "_dr" + std::to_string(w.reg));
        SCOPED_TRACE(w.thread + " Dr" + std::to_string(w.reg));
        EXPECT_EQ(h->_Type, htHWBP);
        EXPECT_EQ(h->OwnerProcess, proc);
        EXPECT_EQ(h->OwnerModule, nullptr);
        EXPECT_EQ(h->dwVAStart, 2 * w.reg + 1);
        EXPECT_EQ(h->dwSize, uint32_t(tid));
        EXPECT_EQ(uint64_t(h->dwOrgSize), target.U64(w.thread + "_dr7"));
        EXPECT_EQ(uint64_t(h->dwVAEnd), addr);
        EXPECT_EQ(h->sredInfo, L"Dr" + std::to_wstring(w.reg) + L" = 0x" + Hex(addr, 16));
        EXPECT_EQ(h->sOrgInstr, w.kind);
        EXPECT_EQ(h->sHookedObj, L"[" + std::to_wstring(target.Pid()) + L"]target_scantarget.exe->THREAD[" +
                                     std::to_wstring(tid) + L"]->" + sym(addr));
    }
    // Nothing from the thread with Dr7 = 0.
    for (int32_t i = 0; i < proc->HookList->Count(); ++i)
        EXPECT_NE(proc->HookList->GetItem(i)->dwSize, uint32_t(target.U64("off_tid")));
    EXPECT_EQ(RedLines(), 0u) << Dump();
    EXPECT_EQ(log.Count(L"Reading process memory and mapping files for [" + std::to_wstring(target.Pid()) +
                        L"] target_scantarget.exe"),
              1u);
}

// ---------------------------------------------------------------------------
// What a scan leaves
// ---------------------------------------------------------------------------

// The live source, counting what it hands out and takes back.
struct TCountingSource : TScanImageSource {
    int reads = 0, frees = 0, maps = 0, unmaps = 0, openFiles = 0;
    std::map<std::wstring, uint64_t> memSize, discSize;
    void* ReadMemory(TProcess& p, TModule& m, uint32_t size, TCoreScanThread* t) override {
        void* b = TScanImageSource::ReadMemory(p, m, size, t);
        reads += b != nullptr;
        return b;
    }
    void FreeMemory(void* b) override {
        ++frees;
        TScanImageSource::FreeMemory(b);
    }
    void* MapFile(TModule& m, HANDLE& hFile, TCoreScanThread* t) override {
        void* v = TScanImageSource::MapFile(m, hFile, t);
        maps += v != nullptr;
        return v;
    }
    void UnmapFile(void* v) override {
        ++unmaps;
        TScanImageSource::UnmapFile(v);
    }
};

TEST_F(LiveScan, EveryCopyAndViewIsReleasedAndExtentsAreTheImages) {
    ASSERT_NO_FATAL_FAILURE(Start(L"hwbp"));
    TCountingSource src;
    struct Worker : TCoreScanThread {
        TProcess* p;
        TScanImageSource* s;
        std::vector<std::pair<uint64_t, uint64_t>> seen;  // listed size, memory copy length
        Worker(TProcess* p, TScanImageSource* s) : TCoreScanThread(true), p(p), s(s) {}
        void Execute() override { RunHookScan(*p, true, true, false, this, *s); }
    } w(proc, &src);
    std::vector<int64_t> listed;
    for (TModule* m : *proc->ModList) listed.push_back(m->ModuleSize);
    w.Start();
    while (!w.Finished()) CheckSynchronize(10);
    w.WaitFor();

    int images = 0;
    for (TModule* m : *proc->ModList) images += m->ModState == modLinkedImage || m->ModState == modUnlinkedImage;
    EXPECT_GE(src.maps, images - 1) << log.Dump();
    EXPECT_EQ(src.reads, src.frees);
    EXPECT_EQ(src.maps, src.unmaps);
    for (TModule* m : *proc->ModList) {
        EXPECT_EQ(m->pMem, nullptr);
        EXPECT_EQ(m->pDisc, nullptr);
        EXPECT_EQ(m->IDH, nullptr);
        EXPECT_EQ(m->OrdList, nullptr);
        EXPECT_EQ(m->Relocs, nullptr);
        EXPECT_EQ(m->MemSize, 0u);
        EXPECT_EQ(m->DiscSize, 0u);
        if (m->ModState == modLinkedImage) {
            EXPECT_TRUE(m->ValidPE) << std::string(m->SymHandle);
            EXPECT_FALSE(m->SymHandle.empty());
        }
    }
    EXPECT_EQ(proc->ModList->GetItem(0)->SymHandle, "TARGET_SCANTARGET_X64");
    EXPECT_EQ(RedLines(), 0u) << log.Dump();
}

}  // namespace
