#include "UiProgramChecks.h"

#include <gtest/gtest.h>

#include "TestUtil.h"

void AttachAndWaitForProcesses(TRemoteWindow& w, DWORD pid, DWORD attachTimeoutMs, DWORD rowsTimeoutMs) {
    ASSERT_TRUE(w.Attach(pid, attachTimeoutMs));
    EXPECT_EQ(w.Caption().rfind(L"Kestrovan64 BETA 0.1 | Running on ", 0), 0u) << w.Caption();
    ASSERT_TRUE(w.WaitForRows(w.Processes(), rowsTimeoutMs));
}

int ProcessRow(const TRemoteWindow& w, DWORD pid) {
    return w.FindRow(w.Processes(), 0, L"[" + std::to_wstring(pid) + L"]");
}

void SelectAndExpectModules(TRemoteWindow& w, int row, DWORD timeoutMs, int* modules) {
    *modules = 0;
    ASSERT_TRUE(w.Select(w.Processes(), row, timeoutMs));
    const int n = w.Count(w.Modules());
    ASSERT_GT(n, 0);
    EXPECT_EQ(w.Status(), L"Found " + std::to_wstring(n) + L" modules.");
    *modules = n;
}

void ExpectCleanExitAndSettings(HANDLE process, DWORD timeoutMs, const std::wstring& ini, std::string* text) {
    text->clear();
    DWORD code = 1;
    const bool ended = WaitProcessExit(process, timeoutMs, &code);
    CloseHandle(process);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    *text = ReadFileBytes(ini);
    for (const char* key : {"[pos]\r\nLeft=", "[ModuleOptions]\r\nbShowFileMappings =1\r\n",
                            "[GlobalOptions]\r\nbCorDllMain=1\r\nbScanWritable=1\r\n"})
        EXPECT_NE(text->find(key), std::string::npos) << key << "\n--- in ---\n" << *text;
}
