// The deliverable's hook scan end to end: hooked 32-bit targets read
// directly, the same hooks in 64-bit targets read through the server, and
// clean processes (a 32-bit one with many system DLLs, Wine's own 32-bit
// cmd.exe) without a finding. Every scan runs all detectors, as the window's
// scan does with its default options.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ChildProcess.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "PlantedHooks.h"
#include "ProtectionChecks.h"
#include "SrvTestSupport.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

class Detect32 : public ::testing::Test {
protected:
    void SetUp() override {
        static_assert(sizeof(void*) == 4, "this test is the 32-bit scanner's");
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit) << "runs under WOW64";
        g_FindPatches = true;
        g_FindRelocHooks = true;
        g_FindTables = true;
        g_FindHWBP = true;
        g_iPatchLen = 20;
        KillRunningServer();
        ASSERT_TRUE(StartServer()) << log.Dump();
    }
    void TearDown() override {
        g_ProcList->Clear();
        StopServer();
    }

    // Lists the running processes, finds pid and scans it whole.
    TProcess* Scan(DWORD pid, bool b64) {
        if (!g_ProcList->GetProcesses()) return nullptr;
        TProcess* p = g_ProcList->GetProcessByPID(pid);
        if (!p || p->b64 != b64) return nullptr;
        ScanModules(*p);
        ScanHooks(*p);
        return p;
    }

    size_t RedLines() {
        size_t n = 0;
        for (const auto& l : log.Lines()) n += l.colour == clLogRed;
        return n;
    }

    TLogCapture log;
};

// Each planting target in both kinds: exactly its hooks, nothing else in the
// whole process, no red line.
TEST_F(Detect32, PlantedHooksAreFoundExactlyInBothKinds) {
    struct Case {
        std::wstring target, mode;
        void (*expect)(const TProcess&, const TTargetProcess&);
        int32_t count;
    };
    const Case cases[] = {
        {L"tablehooks", L"", planted::ExpectTableHooks, 5},
        {L"inlinehooks", L"basic", planted::ExpectInlineHooks, 7},
        {L"scantarget", L"hwbp", planted::ExpectBreakpoints, 7},
    };
    for (const Case& c : cases) {
        for (bool b64 : {false, true}) {
            const std::wstring name = c.target + (b64 ? L"" : L"32");
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            log.Clear();
            TTargetProcess t;
            // A 32-bit process start is emulated on some machines: minutes.
            ASSERT_TRUE(t.Start(name, c.mode, 600000)) << t.Output();
            TProcess* p = Scan(t.Pid(), b64);
            ASSERT_NE(p, nullptr) << log.Dump();
            ASSERT_NO_FATAL_FAILURE(c.expect(*p, t)) << log.Dump();
            EXPECT_EQ(p->HookList->Count(), c.count) << planted::Findings(*p) << log.Dump();
            EXPECT_EQ(RedLines(), 0u) << log.Dump();
            t.Stop();
        }
    }
}

// Targets that lie through their loader list and headers (target_hostile):
// in both kinds the hook planted before the lie is the only finding, the lie
// gives its red lines, and the deliverable survives hundreds of fake
// entries.
TEST_F(Detect32, HostileTargetsCannotHideTheirHooks) {
    struct Case {
        std::wstring mode;
        size_t redLines;
        bool also32;  // a 32-bit target too (each start costs minutes under emulation)
    } cases[] = {
        {L"magic", 1, false}, {L"bigsize", 0, true}, {L"fakes", 400, true},
        {L"rename", 2, true},  {L"path", 1, true},    {L"unload", 1, false},
    };
    for (const Case& c : cases) {
        for (bool b64 : {false, true}) {
            if (!b64 && !c.also32) continue;
            const std::wstring name = std::wstring(L"hostile") + (b64 ? L"" : L"32");
            printf("[ %ls %ls ]\n", name.c_str(), c.mode.c_str());
            fflush(stdout);
            SCOPED_TRACE(std::string(name.begin(), name.end()) + " " + std::string(c.mode.begin(), c.mode.end()));
            log.Clear();
            TTargetProcess t;
            ASSERT_TRUE(t.Start(name, c.mode, 600000)) << t.Output();
            TProcess* p = nullptr;
            if (c.mode == L"unload") {
                ASSERT_TRUE(g_ProcList->GetProcesses());
                p = g_ProcList->GetProcessByPID(t.Pid());
                ASSERT_NE(p, nullptr);
                ScanModules(*p);
                ASSERT_TRUE(t.Tell("unload", "unloaded=", 600000)) << t.Output();
                ScanHooks(*p);
                EXPECT_EQ(p->HookList->Count(), 0) << planted::Findings(*p) << log.Dump();
                EXPECT_EQ(log.Count(L" is no longer loaded: no image starts at 0x"), 1u) << log.Dump();
            } else {
                p = Scan(t.Pid(), b64);
                ASSERT_NE(p, nullptr) << log.Dump();
                EXPECT_EQ(planted::HostileHook(*p, t).size(), 1u) << planted::Findings(*p) << log.Dump();
                EXPECT_EQ(p->HookList->Count(), 1) << planted::Findings(*p) << log.Dump();
            }
            EXPECT_EQ(RedLines(), c.redLines) << log.Dump();
            EXPECT_EQ(log.Count(L"Error allocating"), 0u) << log.Dump();
            t.Stop();
            g_ProcList->Clear();
        }
    }
}

TEST_F(Detect32, CleanProcessesGiveNoFinding) {
    wchar_t wow[MAX_PATH];
    ASSERT_GT(GetSystemWow64DirectoryW(wow, MAX_PATH), 0u);
    {
        SCOPED_TRACE("many system DLLs");
        TTargetProcess t;
        ASSERT_TRUE(t.Start(L"scantarget32", L"clean", 600000)) << t.Output();
        TProcess* p = Scan(t.Pid(), false);
        ASSERT_NE(p, nullptr) << log.Dump();
        EXPECT_GE(p->ModList->Count(), 100);
        EXPECT_EQ(p->HookList->Count(), 0) << planted::Findings(*p) << log.Dump();
        EXPECT_EQ(RedLines(), 0u) << log.Dump();
        t.Stop();
    }
    {
        SCOPED_TRACE("Wine's cmd.exe");
        log.Clear();
        TChildProcess cmd;
        ASSERT_TRUE(cmd.Start(std::wstring(wow) + L"\\cmd.exe"));
        // It waits on its standard input once its prompt is out.
        ASSERT_TRUE(cmd.WaitForOutput(">", 600000)) << cmd.Output();
        TProcess* p = Scan(cmd.Pid(), false);
        ASSERT_NE(p, nullptr) << log.Dump();
        EXPECT_EQ(p->HookList->Count(), 0) << planted::Findings(*p) << log.Dump();
        EXPECT_EQ(RedLines(), 0u) << log.Dump();
        cmd.WriteLine("exit");
        cmd.WaitExit(60000);
    }
}

// A target that flips a code page of its own while the deliverable scans it,
// read directly (32-bit) and through the server (64-bit): it keeps running
// with the protections it set, and its guarded page keeps its guard.
TEST_F(Detect32, AFlippingTargetKeepsItsProtectionsInBothKinds) {
    for (bool b64 : {false, true}) {
        SCOPED_TRACE(b64 ? "64-bit target" : "32-bit target");
        log.Clear();
        TTargetProcess t;
        ASSERT_TRUE(t.Start(b64 ? L"protflip" : L"protflip32", L"", 600000)) << t.Output();
        ASSERT_TRUE(g_ProcList->GetProcesses());
        TProcess* p = g_ProcList->GetProcessByPID(t.Pid());
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->b64, b64);
        ScanModules(*p);
        ASSERT_NO_FATAL_FAILURE(protflip::ExpectProtectionsKept(t, *p, 2)) << log.Dump();
        EXPECT_EQ(RedLines(), 0u) << log.Dump();
        t.Stop();
    }
}

}  // namespace
