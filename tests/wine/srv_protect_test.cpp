// Reads change a page protection only where they must: a target that flips
// a code page of its own while it is scanned keeps running with the
// protections it set, and a guarded page of its module is read without
// losing its guard. 64-bit targets are read through the real server, 32-bit
// ones directly.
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

TEST_F(ProtectionScan, AFlippingTargetKeepsItsProtectionsAndAGuardedPageItsGuard) {
    for (bool b64 : {true, false}) {
        SCOPED_TRACE(b64 ? "64-bit target" : "32-bit target");
        TTargetProcess target;
        ASSERT_TRUE(target.Start(b64 ? L"protflip" : L"protflip32", L"", 600000)) << target.Output();
        ASSERT_TRUE(g_ProcList->GetProcesses());
        TProcess* p = g_ProcList->GetProcessByPID(target.Pid());
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->b64, b64);
        ScanModules(*p);
        ASSERT_GT(p->ModList->Count(), 0);
        ASSERT_NO_FATAL_FAILURE(protflip::ExpectProtectionsKept(target, *p, 3)) << log.Dump();
        size_t red = 0;
        for (const auto& l : log.Lines()) red += l.colour == clLogRed;
        EXPECT_EQ(red, 0u) << log.Dump();
        target.Stop();
        g_ProcList->Clear();
    }
}

}  // namespace
