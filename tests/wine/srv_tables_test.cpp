// Export- and import-table hooks of a live 64-bit target, found through the
// real scan driver and the real server: each slot the target changed gives
// one finding of its kind with its exact texts; the forwarders and slots it
// left alone (or led exactly where they lead anyway) give none.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "ChildProcess.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "PlantedHooks.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

class TablesTarget : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit);
        KillRunningServer();
        ASSERT_TRUE(target.Start(L"tablehooks", L"")) << target.Output();
        ASSERT_TRUE(StartServer()) << log.Dump();
        proc.PID = target.Pid();
        proc.Path = Widen(target.Get("exe"));
        proc.Name = ExtractFilePart(proc.Path);
        proc.b64 = true;
        proc.bAccess = true;
        ASSERT_GT(ScanModules(proc), 0) << log.Dump();
        ScanHooks(proc, false, true, false);
    }
    void TearDown() override {
        StopServer();
        target.Stop();
    }

    TLogCapture log;
    TTargetProcess target;
    TProcess proc;
};

TEST_F(TablesTarget, EachChangedSlotIsFoundWithItsKindAndTexts) {
    ASSERT_NO_FATAL_FAILURE(planted::ExpectTableHooks(proc, target));
    // Nothing else anywhere in the process: every slot of every other module
    // is in order.
    EXPECT_EQ(proc.HookList->Count(), 5) << planted::Findings(proc);
    size_t red = 0;
    for (const auto& l : log.Lines()) red += l.colour == clLogRed;
    EXPECT_EQ(red, 0u) << log.Dump();
}

}  // namespace
