// The scan command from the window, with the real server, the real scan
// driver and real targets: the hook view, the "Done." line, the options, the
// copies of hook rows, the module dump while the process list is refreshed,
// and closing the window in the middle of a scan. The form runs in this
// process; some tests drive the real program from outside.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "ChildProcess.h"
#include "RemoteWindow.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "UiProgramChecks.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mPelmor.h"
#include "uSettings.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"
#include "uViews.h"

namespace {

const COLORREF kBlue = RGB(0, 0, 255);

// Records every log line with the lock state at that moment.
class TProbeForm : public TfrmMain {
public:
    struct TLine {
        std::wstring text;
        COLORREF colour;
        bool locked, scanEnabled;
    };
    std::vector<TLine> lines;
    std::function<void()> OnIcon;
    int32_t AddProcessIcon(HICON icon) override {
        if (OnIcon) OnIcon();
        return TfrmMain::AddProcessIcon(icon);
    }
    void AddLogLine(const std::wstring& text, COLORREF colour, bool bold) override {
        lines.push_back({text, colour, g_bLocked.load(), btScan.Enabled()});
        TfrmMain::AddLogLine(text, colour, bold);
    }
};

std::wstring DoneText(int n, uint32_t ms) {
    return L"Done. " + std::to_wstring(n) + L" Hooks found in " + std::to_wstring(ms) + L" ms.";
}

[[maybe_unused]] std::wstring ClipboardText() {
    std::wstring s;
    for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i) Sleep(20);
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            s = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return s;
}

[[maybe_unused]] void PutOnClipboard(const std::wstring& s) {
    if (!OpenClipboard(nullptr)) return;
    EmptyClipboard();
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, (s.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(g), s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(g);
    SetClipboardData(CF_UNICODETEXT, g);
    CloseClipboard();
}

// A visible top-level window of this process by class and caption.
HWND FindOwnWindow(const wchar_t* cls, const wchar_t* caption, DWORD timeoutMs) {
    struct TFind {
        const wchar_t *cls, *caption;
        HWND found;
    } f{cls, caption, nullptr};
    const DWORD start = GetTickCount();
    while (!f.found && GetTickCount() - start < timeoutMs) {
        EnumWindows(
            [](HWND h, LPARAM l) -> BOOL {
                auto* f = reinterpret_cast<TFind*>(l);
                DWORD pid = 0;
                GetWindowThreadProcessId(h, &pid);
                wchar_t c[64] = {}, t[256] = {};
                GetClassNameW(h, c, 64);
                // Sends nothing: the window thread may be the one waiting.
                InternalGetWindowText(h, t, 256);
                if (pid == GetCurrentProcessId() && IsWindowVisible(h) && wcscmp(c, f->cls) == 0 &&
                    wcscmp(t, f->caption) == 0) {
                    f->found = h;
                    return FALSE;
                }
                return TRUE;
            },
            (LPARAM)&f);
        if (!f.found) Sleep(50);
    }
    return f.found;
}

// The file name box of a save dialog: the edit inside its name combo box.
HWND FileNameEdit(HWND dialog) {
    HWND found = nullptr;
    EnumChildWindows(
        dialog,
        [](HWND h, LPARAM l) -> BOOL {
            wchar_t c[16] = {};
            GetClassNameW(h, c, 16);
            if (_wcsicmp(c, L"Edit") != 0 || !IsWindowVisible(h)) return TRUE;
            *reinterpret_cast<HWND*>(l) = h;
            return FALSE;
        },
        (LPARAM)&found);
    return found;
}

class UiScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_OptionsLoaded = false;
        g_SelectedProc = nullptr;
        g_LastRunTime = 0;
        OptionsToGlobals(TSettings());
        KillRunningServer();
        iniPath = ChangeFileExt(ProgramPath(), L".ini");
        DeleteFileW(iniPath.c_str());
    }
    void TearDown() override {
        form.reset();
        StopServer();
        SetServerExePath(L"");
        DeleteFileW(iniPath.c_str());
    }
    // realBoxes: the form's own error boxes instead of recording their texts.
    void MakeForm(bool realBoxes = false) {
        form = std::make_unique<TProbeForm>();
        form->ExitProc = [this](UINT code) { exitCodes.push_back(code); };
        if (!realBoxes)
            form->ShowError = [this](const std::wstring& text, const std::wstring&) { errors.push_back(text); };
        form->Show();
        Application.ProcessMessages();
    }
    int ProcessRow(DWORD pid) const {
        for (int i = 0; i < form->lvProcesses.Count(); ++i) {
            auto* p = reinterpret_cast<TProcess*>(form->lvProcesses.ItemData(i));
            if (p && p->PID == pid) return i;
        }
        return -1;
    }
    void Choose(DWORD pid) {
        int row = ProcessRow(pid);
        ASSERT_GE(row, 0);
        form->lvProcesses.SetSelected(row, false);
        form->lvProcesses.SetSelected(row, true);
        ASSERT_NE(g_SelectedProc, nullptr);
        ASSERT_EQ(g_SelectedProc->PID, pid);
    }
    int ModuleRow(const std::wstring& name) const {
        for (int i = 0; i < form->lvModules.Count(); ++i)
            if (_wcsicmp(form->lvModules.ItemText(i, 0).c_str(), name.c_str()) == 0) return i;
        return -1;
    }
    // Presses "&Scan this Process"; the scan runs inside the click.
    int Scan() {
        form->lines.clear();
        SendMessageW(form->btScan.Handle, BM_CLICK, 0, 0);
        return form->lvHooks.Count();
    }
    // The hook view's rows as text, caption first.
    std::vector<std::vector<std::wstring>> Rows() const {
        std::vector<std::vector<std::wstring>> rows;
        for (int i = 0; i < form->lvHooks.Count(); ++i) {
            std::vector<std::wstring> r;
            for (int c = 0; c < 5; ++c) r.push_back(form->lvHooks.ItemText(i, c));
            rows.push_back(std::move(r));
        }
        return rows;
    }
    // What a finished scan always shows: the "Done." line in the status bar
    // and in blue in the log, the controls unlocked, the "Hooks" page.
    void ExpectDone(int rows) {
        const std::wstring done = DoneText(rows, g_LastRunTime);
        EXPECT_EQ(form->sbStatus.Text(), done);
        ASSERT_FALSE(form->lines.empty());
        EXPECT_EQ(form->lines.back().text.substr(form->lines.back().text.find(L"] ") + 2), done);
        EXPECT_EQ(form->lines.back().colour, kBlue);
        EXPECT_FALSE(g_bLocked);
        EXPECT_FALSE(g_bScanning);
        EXPECT_TRUE(form->btScan.Enabled());
        EXPECT_TRUE(form->btRefreshProcs.Enabled());
        EXPECT_EQ(form->pgMain.ActivePage(), 1);
        // Every line of the scan, the last one too, came while the controls
        // were locked.
        for (size_t i = 0; i < form->lines.size(); ++i) {
            EXPECT_TRUE(form->lines[i].locked) << form->lines[i].text;
            EXPECT_FALSE(form->lines[i].scanEnabled) << form->lines[i].text;
        }
    }

    std::wstring iniPath;
    std::unique_ptr<TProbeForm> form;
    std::vector<UINT> exitCodes;
    std::vector<std::wstring> errors;
};

TEST_F(UiScanTest, ACleanTargetGivesAnEmptyViewAndTheDoneLine) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"scantarget", L"clean")) << target.Output();
    MakeForm();
    // Nothing chosen yet: the command does nothing.
    form->btScanClick();
    EXPECT_TRUE(form->lines.empty() || form->lines.back().text.find(L"Done.") == std::wstring::npos);
    ASSERT_NO_FATAL_FAILURE(Choose(target.Pid()));
    g_LastRunTime = 123456;
    EXPECT_EQ(Scan(), 0);
    EXPECT_NE(g_LastRunTime, 123456u);  // the scan timed itself
    ASSERT_NO_FATAL_FAILURE(ExpectDone(0));
    EXPECT_TRUE(errors.empty());

    // After a refresh the command does nothing until a process is chosen.
    SendMessageW(form->btRefreshProcs.Handle, BM_CLICK, 0, 0);
    form->lines.clear();
    form->btScanClick();
    EXPECT_TRUE(form->lines.empty());
}

// The dump reads the image, then waits: in a box of the server client (the
// server cannot be restarted) or in the save dialog. A refresh that comes in
// meanwhile frees the process and its modules; the dump must not touch them
// afterwards. The freed blocks are taken at once by marker blocks, so a write
// through a stale pointer shows up as a changed marker.
TEST_F(UiScanTest, DumpWhileTheProcessListIsRefreshedUsesNoFreedObject) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"scantarget", L"clean")) << target.Output();
    enum TWait { kDialog, kServerBox };
    for (TWait wait : {kDialog, kServerBox}) {
        SCOPED_TRACE(wait == kDialog ? "refresh while the save dialog is open" : "refresh while a server box is open");
        MakeForm(true);
        ASSERT_NO_FATAL_FAILURE(Choose(target.Pid()));
        int row = ModuleRow(L"target_scantarget.exe");
        ASSERT_GE(row, 0);
        TModule* m = reinterpret_cast<TModule*>(form->lvModules.ItemData(row));
        const int64_t base = m->ModuleBase;
        const uint32_t size = LoDWord(m->ModuleSize);
        form->lvModules.SetSelected(row, true);
        if (wait == kServerBox) {
            // The next query finds no server and cannot start one.
            SetServerExePath(BinPath(L"no_such_server.exe"));
            KillRunningServer();
        }

        // The refresh frees the old processes before it lists the new ones
        // (and their icons): the first icon takes the freed blocks.
        std::vector<char*> markers;
        form->OnIcon = [&] {
            if (!markers.empty()) return;
            for (int i = 0; i < 4000; ++i) {
                size_t n = i % 2 ? sizeof(TModule) : sizeof(TProcess);
                markers.push_back(static_cast<char*>(malloc(n)));
                memset(markers.back(), 0x5A, n);
            }
        };

        std::wstring out = UniqueTempPath(L"dump", L".bin");
        DeleteFileW(out.c_str());
        // Another thread plays the user: it finds the box or the dialog,
        // checks that it is modal to the main window, has the refresh button
        // pressed meanwhile (posted messages still arrive), then answers every
        // box until the dump is over.
        std::atomic<bool> modal{false}, done{false};
        HWND formHandle = form->Handle, refresh = form->btRefreshProcs.Handle;
        const wchar_t* caption = wait == kDialog ? L"Kestrovan64 - Dump Module" : L"Error";
        std::thread user([&] {
            HWND first = FindOwnWindow(L"#32770", caption, 60000);
            if (!first) return;
            modal = GetWindow(first, GW_OWNER) == formHandle && !IsWindowEnabled(formHandle);
            PostMessageW(GetParent(refresh), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(refresh), BN_CLICKED),
                         (LPARAM)refresh);
            while (!markers.size() && !done) Sleep(20);

            Sleep(200);
            if (wait == kDialog) {
                SendMessageW(FileNameEdit(first), WM_SETTEXT, 0, (LPARAM)out.c_str());
            }
            PostMessageW(first, WM_COMMAND, IDOK, 0);
            // The refresh without a server shows boxes of its own.
            while (!done) {
                if (HWND box = FindOwnWindow(L"#32770", L"Error", 100)) PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
        });

        form->DumpModule1Click();
        done = true;
        user.join();
        form->OnIcon = nullptr;

        EXPECT_TRUE(modal);
        EXPECT_FALSE(markers.empty()) << "no refresh happened";
        EXPECT_EQ(g_SelectedProc, nullptr);
        EXPECT_EQ(form->lvModules.Count(), 0);
        int changed = 0;
        for (size_t i = 0; i < markers.size(); ++i) {
            size_t n = i % 2 ? sizeof(TModule) : sizeof(TProcess);
            changed += std::any_of(markers[i], markers[i] + n, [](char c) { return c != 0x5A; });
        }
        for (char* b : markers) free(b);
        EXPECT_EQ(changed, 0) << "the dump wrote into freed objects";
        if (wait == kDialog) {
            // The bytes read before the dialog are written all the same.
            std::string dumped = ReadFileBytes(out);
            ASSERT_EQ(dumped.size(), size_t(size));
            std::string own(0x1000, '\0');
            SIZE_T got = 0;
            ASSERT_TRUE(ReadProcessMemory(target.Process(), (void*)base, own.data(), own.size(), &got));
            EXPECT_EQ(dumped.substr(0, own.size()), own);
        } else {
            EXPECT_EQ(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES);
        }
        DeleteFileW(out.c_str());
        form.reset();
        SetServerExePath(L"");
        KillRunningServer();
    }
}

}  // namespace
