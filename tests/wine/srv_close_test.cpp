// Closing the main window while a worker waits on a server that took its
// request and never answers: the close does not wait for the exchange's
// time limit. The form runs in this process.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mPelmor.h"
#include "uSettings.h"
#include "uTProcList.h"

namespace {

std::vector<std::wstring> g_Boxes;
void RecordBox(const std::wstring& text, const std::wstring&) { g_Boxes.push_back(text); }

TEST(WindowClose, TheWindowClosesWithinSecondsWhileTheServerNeverAnswers) {
    g_OptionsLoaded = false;
    g_SelectedProc = nullptr;
    OptionsToGlobals(TSettings());
    KillRunningServer();
    const std::wstring iniPath = ChangeFileExt(ProgramPath(), L".ini");
    DeleteFileW(iniPath.c_str());
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();

    // The fake answers the process refresh's thread query (with an empty
    // list) and holds every other request unanswered.
    HANDLE hung = CreateEventW(nullptr, TRUE, FALSE, L"kv_fakesrv_hung");
    ResetEvent(hung);
    SetServerExePath(BinPath(L"target_fakesrv.exe"));
    SetServerMessageBox(&RecordBox);
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"hang");

    std::atomic<DWORD> closedAt{0}, exitedAt{0};
    std::vector<UINT> exitCodes;
    auto form = std::make_unique<TfrmMain>();
    form->ExitProc = [&](UINT code) {
        exitedAt = GetTickCount();
        exitCodes.push_back(code);
        // The program would be gone now; its worker asks nothing more here.
        SetServerExePath(BinPath(L"no_such_server.exe"));
    };
    form->ShowError = [](const std::wstring&, const std::wstring&) {};
    form->Show();
    Application.ProcessMessages();
    ASSERT_NE(ConnectedServerPID(), 0u);

    int row = -1;
    for (int i = 0; i < form->lvProcesses.Count(); ++i) {
        auto* p = reinterpret_cast<TProcess*>(form->lvProcesses.ItemData(i));
        if (p && p->PID == target.Pid()) row = i;
    }
    ASSERT_GE(row, 0);

    // Closed once the module scan's worker waits on its unanswered query.
    const HWND wnd = form->Handle;
    std::thread closer([&] {
        if (WaitForSingleObject(hung, 60000) != WAIT_OBJECT_0) return;
        closedAt = GetTickCount();
        PostMessageW(wnd, WM_CLOSE, 0, 0);
    });
    form->lvProcesses.SetSelected(row, true);  // the module scan runs inside
    closer.join();

    ASSERT_NE(closedAt.load(), 0u) << "the fake never held a request";
    ASSERT_EQ(exitCodes, std::vector<UINT>{0});
    EXPECT_LT(exitedAt - closedAt, 5000u);
    EXPECT_EQ(ConnectedServerPID(), 0u);

    form.reset();
    StopServer();
    SetServerExePath(L"");
    SetServerMessageBox(nullptr);
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", nullptr);
    CloseHandle(hung);
    DeleteFileW(iniPath.c_str());
    target.Stop();
    KillRunningServer();
}

}  // namespace
