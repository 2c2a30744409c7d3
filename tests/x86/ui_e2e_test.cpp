// The i686 deliverable end to end: Kestrovan64.exe starts under 32-bit Wine,
// starts the 64-bit server, lists the processes, shows a 64-bit target's
// modules read through the server, and writes its settings file at close.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "RemoteWindow.h"
#include "TestUtil.h"

namespace {

std::string ReadFileBytes(const std::wstring& path) {
    std::ifstream f(path.c_str(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ServerRunning() {
    HANDLE h = CreateFileW(L"\\\\.\\pipe\\{8C40B816-0709-4E35-B0A3-125AEF40CBA9}", GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_PIPE_BUSY;
}

}  // namespace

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
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi));
    CloseHandle(pi.hThread);
    {
        TRemoteWindow w;
        ASSERT_TRUE(w.Attach(pi.dwProcessId, 600000));
        EXPECT_EQ(w.Caption().rfind(L"Kestrovan64 BETA 0.1 | Running on ", 0), 0u) << w.Caption();
        ASSERT_TRUE(w.WaitForRows(w.Processes(), 300000));
        EXPECT_TRUE(ServerRunning());

        // The target is a 64-bit process: no "*32" mark.
        int row = w.FindRow(w.Processes(), 0, L"[" + std::to_wstring(target.Pid()) + L"]");
        ASSERT_GE(row, 0);
        EXPECT_EQ(w.ItemText(w.Processes(), row, 1), L"target_hooktarget.exe");
        // This test program is a 32-bit one.
        int self = w.FindRow(w.Processes(), 0, L"[" + std::to_wstring(GetCurrentProcessId()) + L"]");
        ASSERT_GE(self, 0);
        EXPECT_EQ(w.ItemText(w.Processes(), self, 1), L"ui_e2e_test.exe*32");

        ASSERT_TRUE(w.Select(w.Processes(), row, 600000));
        int n = w.Count(w.Modules());
        ASSERT_GT(n, 0);
        EXPECT_EQ(w.Status(), L"Found " + std::to_wstring(n) + L" modules.");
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
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    std::string text = ReadFileBytes(ini);
    EXPECT_NE(text.find("[pos]\r\nLeft="), std::string::npos) << text;
    EXPECT_NE(text.find("[ModuleOptions]\r\nbShowFileMappings =1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[HookOptions]\r\nbFindPatches=1\r\nbFindRelocs=1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("iPatchlen=20\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[GlobalOptions]\r\nbCorDllMain=1\r\nbScanWritable=1\r\n"), std::string::npos) << text;
    DeleteFileW(ini.c_str());
    // The close stopped the server.
    for (int i = 0; i < 50 && ServerRunning(); ++i) Sleep(100);
    EXPECT_FALSE(ServerRunning());
    target.Stop();
}
