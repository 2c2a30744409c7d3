// A test against a live target of our own, read through a server of its
// own: the target listed as the process list lists it, with its modules.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uLog.h"
#include "uTModList.h"
#include "uTProcList.h"

// TLog: where the lines go (a TLogCapture or one derived from it).
template <class TLog = TLogCapture>
class TLiveTargetTest : public ::testing::Test {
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

    // Starts bin\target_<name>.exe with args and lists it; b64: the width
    // the target must have.
    void List(const std::wstring& name, const std::wstring& args, DWORD timeoutMs = 60000, bool b64 = true) {
        ASSERT_TRUE(target.Start(name, args, timeoutMs)) << target.Output();
        ASSERT_TRUE(g_ProcList->GetProcesses());
        proc = g_ProcList->GetProcessByPID(target.Pid());
        ASSERT_NE(proc, nullptr);
        ASSERT_EQ(proc->b64, b64);
        ScanModules(*proc);
        ASSERT_GT(proc->ModList->Count(), 0) << log.Dump();
    }

    size_t RedLines() {
        size_t n = 0;
        for (const auto& l : log.Lines()) n += l.colour == clLogRed;
        return n;
    }

    TLog log;
    TTargetProcess target;
    TProcess* proc = nullptr;
};
