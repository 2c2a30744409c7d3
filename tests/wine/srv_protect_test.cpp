// Reads change a page protection only where they must: a target that flips
// a code page of its own while it is scanned keeps running with the
// protections it set, and a guarded page of its module is read without
// losing its guard. The target is read through the real server.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "ModuleScan.h"
#include "ProtectionChecks.h"
#include "SrvTestSupport.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

class ProtectionScan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit);
        g_FindPatches = true;
        g_FindRelocHooks = true;
        g_FindTables = true;
        g_FindHWBP = true;
        KillRunningServer();
        ASSERT_TRUE(StartServer()) << log.Dump();
    }
    void TearDown() override {
        g_ProcList->Clear();
        StopServer();
    }
    TLogCapture log;
};

// The 32-bit target, read directly, is the deliverable's (tests/x86).
TEST_F(ProtectionScan, AFlippingTargetKeepsItsProtectionsAndAGuardedPageItsGuard) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"protflip", L"")) << target.Output();
    ASSERT_TRUE(g_ProcList->GetProcesses());
    TProcess* p = g_ProcList->GetProcessByPID(target.Pid());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->b64);
    ScanModules(*p);
    ASSERT_GT(p->ModList->Count(), 0);
    ASSERT_NO_FATAL_FAILURE(protflip::ExpectProtectionsKept(target, *p, 3)) << log.Dump();
    size_t red = 0;
    for (const auto& l : log.Lines()) red += l.colour == clLogRed;
    EXPECT_EQ(red, 0u) << log.Dump();
    target.Stop();
}

}  // namespace
