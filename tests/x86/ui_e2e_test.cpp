// The i686 deliverable end to end: Kestrovan64.exe starts under 32-bit Wine,
// starts the 64-bit server, lists the processes, shows a 64-bit target's
// modules read through the server, and writes its settings file at close.
#include <gtest/gtest.h>

#include <windows.h>

#include "BoxWatch.h"
#include "ChildProcess.h"
#include "RemoteWindow.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "UiProgramChecks.h"

TEST(UiEndToEnd, DeliverableListsA64BitTargetsModulesAndSavesSettings) {
    BOOL wow = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow);
    ASSERT_TRUE(wow) << "runs on 64-bit Windows";
    std::wstring exe = BinPath(L"Kestrovan64.exe");
    std::wstring ini = BinPath(L"Kestrovan64.ini");
    DeleteFileW(ini.c_str());

    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"hooktarget", L"basic", 300000)) << target.Output();
    auto mods = target.Modules();
    ASSERT_FALSE(mods.empty());

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
    TBoxWatch boxes(pi.dwProcessId);
    CloseHandle(pi.hThread);
    {
        TRemoteWindow w;
        ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 600000, 300000));
        EXPECT_TRUE(ServerPipeExists());

        // The target is a 64-bit process: no "*32" mark.
        int row = ProcessRow(w, target.Pid());
        ASSERT_GE(row, 0);
        EXPECT_EQ(w.ItemText(w.Processes(), row, 1), L"target_hooktarget.exe");
        // This test program is a 32-bit one.
        int self = ProcessRow(w, GetCurrentProcessId());
        ASSERT_GE(self, 0);
        EXPECT_EQ(w.ItemText(w.Processes(), self, 1), L"ui_e2e_test.exe*32");

        int n = 0;
        ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, row, 600000, &n));
        // Each module of the target, with its base in the 64-bit form.
        for (auto& [base, path] : mods) {
            std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
            wchar_t cell[40];
            swprintf(cell, 40, L"0x%08X %08X", unsigned(base >> 32), unsigned(base));
            int i = w.FindRow(w.Modules(), 0, name);
            ASSERT_GE(i, 0) << name;
            EXPECT_EQ(w.ItemText(w.Modules(), i, 1), cell) << name;
            EXPECT_TRUE(w.Checked(w.Modules(), i)) << name;
        }
        PostMessageW(w.Form(), WM_CLOSE, 0, 0);
    }
    std::string text;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(pi.hProcess, 120000, ini, &text));
    EXPECT_NE(text.find("[HookOptions]\r\nbFindPatches=1\r\nbFindRelocs=1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("iPatchlen=20\r\n"), std::string::npos) << text;
    DeleteFileW(ini.c_str());
    // The close stopped the server.
    for (int i = 0; i < 50 && ServerPipeExists(); ++i) Sleep(100);
    EXPECT_FALSE(ServerPipeExists());
    target.Stop();
}
