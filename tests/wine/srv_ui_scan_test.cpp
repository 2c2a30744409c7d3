// The scan command from the window, with the real server, the real scan
// driver and real targets: the hook view, the "Done." line, the options, the
// copies of hook rows, the module dump while the process list is refreshed,
// and closing the window in the middle of a scan. The form runs in this
// process; some tests drive the real program from outside.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "BoxWatch.h"
#include "ChildProcess.h"
#include "FormRows.h"
#include "PlantedHooks.h"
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

std::wstring ClipboardText() {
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

void PutOnClipboard(const std::wstring& s) {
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

// The "Type of Hook" texts and backgrounds the hook view shows by kind.
std::wstring TypeTextOf(const THook& h) {
    switch (h._Type) {
    case htMemory: return h.sPatchType;
    case htRelocLocal: return L"Relocation - Local";
    case htRelocIntermodular: return L"Relocation - Intermodular";
    case htEATLocal: return L"EAT - Local";
    case htIATHomonymous: return L"IAT - Homonymous";
    case htEATIntermodular: return L"EAT - Intermodular";
    case htIATLocal: return L"IAT - Local";
    case htIATIntermodular: return L"IAT - Intermodular";
    case htHWBP: return h.sOrgInstr;
    }
    return L"?";
}

// The colour drawn at the right end of a row (inside its last column, whose
// texts are short), read back from the window.
COLORREF DrawnBackground(HWND lv, int item) {
    UpdateWindow(lv);
    RECT r{};
    ListView_GetItemRect(lv, item, &r, LVIR_BOUNDS);
    RECT client;
    GetClientRect(lv, &client);
    HDC dc = GetDC(lv);
    COLORREF c = GetPixel(dc, std::min(r.right, client.right) - 4, (r.top + r.bottom) / 2);
    ReleaseDC(lv, dc);
    return c;
}

// The clipboard text of selected hook rows: the trimmed caption and the
// next three columns padded to the widest of the selection, " || " between,
// every line ended.
std::wstring HookCopyText(const std::vector<std::vector<std::wstring>>& rows) {
    auto trim = [](std::wstring s) {
        while (!s.empty() && s.back() <= L' ') s.pop_back();
        size_t a = 0;
        while (a < s.size() && s[a] <= L' ') ++a;
        return s.substr(a);
    };
    size_t w[4] = {};
    for (const auto& r : rows)
        for (int c = 0; c < 4; ++c) w[c] = std::max(w[c], (c ? r[c] : trim(r[0])).size());
    std::wstring out;
    for (const auto& r : rows) {
        for (int c = 0; c < 4; ++c) {
            std::wstring t = c ? r[c] : trim(r[0]);
            out += t + std::wstring(w[c] - t.size(), L' ') + L" || ";
        }
        out += r[4] + L"\r\n";
    }
    return out;
}

// Chooses an item of the popup menu that the calling thread is about to
// open (it blocks in the menu): another thread presses the keys.
std::thread ChooseFromMenuSoon(int index) {
    return std::thread([index] {
        HWND menu = FindOwnWindow(L"#32768", L"", 30000);
        if (!menu) return;
        for (int i = 0; i <= index; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_CHAR, L'\r', 0);
    });
}

// What a hooked target plants, by kind of finding.
struct TPlanted {
    const wchar_t* name;
    const wchar_t* mode;
    std::map<THookType, int> kinds;
    // The exact findings the target's report asks for.
    void (*expect)(const TProcess&, const TTargetProcess&);
};
const TPlanted kTableTarget{L"tablehooks",
                            L"",
                            {{htEATLocal, 1}, {htEATIntermodular, 1}, {htIATLocal, 2}, {htIATIntermodular, 1}},
                            planted::ExpectTableHooks};
const TPlanted kPatchTarget{
    L"inlinehooks", L"basic", {{htMemory, 6}, {htRelocIntermodular, 1}}, planted::ExpectInlineHooks};
const TPlanted kBreakpointTarget{L"scantarget", L"hwbp", {{htHWBP, 7}}, planted::ExpectBreakpoints};

// The running server's process id (by its image name: connecting to its
// pipe would count as a client), or 0.
DWORD ServerProcessId() {
    DWORD pid = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok && !pid; ok = Process32NextW(snap, &pe))
        if (_wcsicmp(pe.szExeFile, L"Varnholde.exe") == 0) pid = pe.th32ProcessID;
    CloseHandle(snap);
    return pid;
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
        // A failed test shows what the program logged (a box's cause among it).
        if (HasFailure() && form) printf("--- the program's log ---\n%ls\n", form->memLog.Text().c_str());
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
    int ProcessRow(DWORD pid) const { return FormProcessRow(*form, pid); }
    void Choose(DWORD pid) {
        int row = ProcessRow(pid);
        ASSERT_GE(row, 0);
        form->lvProcesses.SetSelected(row, false);
        form->lvProcesses.SetSelected(row, true);
        ASSERT_NE(g_SelectedProc, nullptr);
        ASSERT_EQ(g_SelectedProc->PID, pid);
    }
    int ModuleRow(const std::wstring& name) const { return FormModuleRow(*form, name); }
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
    // The user thread below answers them.
    OwnBoxes().Expect(L"Kestrovan64 - Dump Module");
    OwnBoxes().Expect(L"Error");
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
            // The bytes read before the dialog are written all the same: the
            // module's whole image as the (idle) target holds it.
            std::string dumped = ReadFileBytes(out);
            ASSERT_EQ(dumped.size(), size_t(size));
            std::string own(size, '\0');
            SIZE_T got = 0;
            ASSERT_TRUE(ReadProcessMemory(target.Process(), (void*)base, own.data(), own.size(), &got));
            ASSERT_EQ(got, own.size());
            EXPECT_TRUE(dumped == own);
        } else {
            EXPECT_EQ(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES);
        }
        DeleteFileW(out.c_str());
        form.reset();
        SetServerExePath(L"");
        KillRunningServer();
    }
}


// Each kind of hook, planted by a target, gives one row with the texts of
// its finding, its kind's type text and colour; the status bar and the log
// count the rows.
TEST_F(UiScanTest, HookedTargetsShowOneRowPerPlantedHook) {
    MakeForm();
    for (const TPlanted* t : {&kTableTarget, &kPatchTarget, &kBreakpointTarget}) {
        SCOPED_TRACE(t->name);
        TTargetProcess target;
        ASSERT_TRUE(target.Start(t->name, t->mode)) << target.Output();
        SendMessageW(form->btRefreshProcs.Handle, BM_CLICK, 0, 0);
        ASSERT_NO_FATAL_FAILURE(Choose(target.Pid()));
        int want = 0;
        for (auto& [k, n] : t->kinds) want += n;
        const int n = Scan();
        ASSERT_NO_FATAL_FAILURE(ExpectDone(n));
        ASSERT_NO_FATAL_FAILURE(t->expect(*g_SelectedProc, target));
        ASSERT_EQ(n, want);
        std::map<THookType, int> seen;
        for (int i = 0; i < n; ++i) {
            auto* h = reinterpret_cast<THook*>(form->lvHooks.ItemData(i));
            ASSERT_NE(h, nullptr);
            // Rows in the order of the findings list.
            EXPECT_EQ(h, g_SelectedProc->HookList->GetItem(i));
            ++seen[h->_Type];
            EXPECT_EQ(form->lvHooks.ItemText(i, 0), h->sHookedObj);
            EXPECT_EQ(form->lvHooks.ItemText(i, 1), h->sredInfo);
            EXPECT_EQ(form->lvHooks.ItemText(i, 2), TypeTextOf(*h));
            EXPECT_EQ(form->lvHooks.ItemText(i, 3), h->_Type == htHWBP ? L"" : h->sOrgInstr);
            EXPECT_EQ(form->lvHooks.ItemText(i, 4), h->sNewInstr);
            EXPECT_EQ(DrawnBackground(form->lvHooks.Handle, i), HookRowBackground(h->_Type)) << i;
        }
        EXPECT_EQ(seen, t->kinds);
        target.Stop();
    }
}

TEST_F(UiScanTest, OptionsChooseWhatTheNextScanFindsAndKeeps) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start(kPatchTarget.name, kPatchTarget.mode)) << target.Output();
    MakeForm();
    ASSERT_NO_FATAL_FAILURE(Choose(target.Pid()));
    const int all = Scan();
    ASSERT_EQ(all, 7);
    const uint32_t took = g_LastRunTime;
    auto longest = [&] {
        uint32_t m = 0;
        for (int i = 0; i < form->lvHooks.Count(); ++i) {
            auto* h = reinterpret_cast<THook*>(form->lvHooks.ItemData(i));
            if (h->_Type == htMemory) m = std::max(m, h->dwSize);
        }
        return m;
    };
    ASSERT_GT(longest(), 7u);

    // All four boxes off: nothing is looked for, and the line repeats the
    // previous scan's duration.
    for (TCheckBox* c : {&form->cbPatches, &form->cbRelocs, &form->cbHW, &form->cbTables})
        SendMessageW(c->Handle, BM_CLICK, 0, 0);
    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(g_LastRunTime, took);
    ASSERT_NO_FATAL_FAILURE(ExpectDone(0));
    for (TCheckBox* c : {&form->cbPatches, &form->cbRelocs, &form->cbHW, &form->cbTables})
        SendMessageW(c->Handle, BM_CLICK, 0, 0);

    // "5" typed into the spin edit reads 7 once the edit loses the focus;
    // then the patches longer than 7 bytes are dropped.
    form->pgMain.SetActivePage(3);
    SetFocus(form->seBytes.Handle);
    SendMessageW(form->seBytes.Handle, EM_SETSEL, 0, -1);
    SendMessageW(form->seBytes.Handle, WM_CHAR, L'5', 1);
    EXPECT_EQ(g_iPatchLen, 5);
    SetFocus(form->cbWritable.Handle);
    EXPECT_EQ(form->seBytes.Text(), L"7");
    EXPECT_EQ(g_iPatchLen, 7);
    const int kept = Scan();
    EXPECT_EQ(kept, all - 1);
    EXPECT_LE(longest(), 7u);

    // An unchecked module is left out of the scan.
    form->pgMain.SetActivePage(0);
    int row = -1;
    for (int i = 0; i < form->lvModules.Count(); ++i)
        if (_wcsnicmp(form->lvModules.ItemText(i, 0).c_str(), L"patchfix", 8) == 0) row = i;
    ASSERT_GE(row, 0);
    form->lvModules.SetChecked(row, false);
    EXPECT_EQ(Scan(), 0);
    form->pgMain.SetActivePage(0);
    form->lvModules.SetChecked(row, true);
    EXPECT_EQ(Scan(), kept);
}

TEST_F(UiScanTest, CopyLinesOfHookRowsAndTenScansInARow) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start(kTableTarget.name, kTableTarget.mode)) << target.Output();
    MakeForm();
    ASSERT_NO_FATAL_FAILURE(Choose(target.Pid()));
    const int n = Scan();
    ASSERT_GE(n, 3);
    const auto first = Rows();
    for (int k = 1; k < 10; ++k) {
        SCOPED_TRACE(k);
        Scan();
        ASSERT_EQ(Rows(), first);
    }

    // Two rows, then one, copied through the view's popup menu.
    for (std::vector<int> sel : {std::vector<int>{0, 2}, std::vector<int>{1}}) {
        PutOnClipboard(L"before");
        for (int i = 0; i < n; ++i) form->lvHooks.SetSelected(i, std::find(sel.begin(), sel.end(), i) != sel.end());
        std::thread user = ChooseFromMenuSoon(0);
        SendMessageW(form->Handle, WM_CONTEXTMENU, (WPARAM)form->lvHooks.Handle, MAKELPARAM(-1, -1));
        user.join();
        std::vector<std::vector<std::wstring>> picked;
        for (int i : sel) picked.push_back(first[size_t(i)]);
        EXPECT_EQ(ClipboardText(), HookCopyText(picked));
    }
    // With nothing selected no menu opens and the clipboard stays.
    for (int i = 0; i < n; ++i) form->lvHooks.SetSelected(i, false);
    PutOnClipboard(L"before");
    SendMessageW(form->Handle, WM_CONTEXTMENU, (WPARAM)form->lvHooks.Handle, MAKELPARAM(-1, -1));
    EXPECT_EQ(ClipboardText(), L"before");
}

// Header clicks sort the hook view as the user reads it (the texts of the
// column, equal texts keeping their order, a second click reversing); each
// finding keeps its texts, colour and selection wherever its row goes, and
// a copy takes the selected rows in their new order. The next scan shows
// the list's order again.
TEST_F(UiScanTest, ColumnClicksSortTheHookViewAndRowsKeepTheirFinding) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start(kTableTarget.name, kTableTarget.mode)) << target.Output();
    MakeForm();
    ASSERT_NO_FATAL_FAILURE(Choose(target.Pid()));
    const int n = Scan();
    ASSERT_GE(n, 4);
    const auto listOrder = Rows();
    auto hookAt = [&](int i) { return reinterpret_cast<THook*>(form->lvHooks.ItemData(i)); };
    auto selectedHooks = [&] {
        std::vector<THook*> s;
        for (int i : form->lvHooks.SelectedIndexes()) s.push_back(hookAt(i));
        return s;
    };
    // Rows 0 and 2 selected, row 2 focused.
    form->lvHooks.SetSelected(0, true);
    form->lvHooks.SetSelected(2, true);
    const std::set<THook*> chosen{hookAt(0), hookAt(2)};
    const THook* focused = hookAt(2);

    struct Click {
        int column;
        bool reverse;  // the direction the click gives (column 0 was the last one)
    } clicks[] = {{0, true}, {0, false}, {2, false}, {1, false}, {1, true}};
    for (const Click& c : clicks) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << (c.reverse ? " reversed" : ""));
        auto want = Rows();
        std::stable_sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
            const int r = CompareViewText(a[size_t(c.column)], b[size_t(c.column)]);
            return (c.reverse ? -r : r) < 0;
        });
        form->lvHooksColumnClick(c.column);
        EXPECT_EQ(form->SortReverseH, c.reverse);
        ASSERT_EQ(Rows(), want);
        std::vector<std::vector<std::wstring>> picked;
        for (int i = 0; i < n; ++i) {
            const THook* h = hookAt(i);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(want[size_t(i)][0], h->sHookedObj) << i;
            EXPECT_EQ(want[size_t(i)][1], h->sredInfo) << i;
            EXPECT_EQ(want[size_t(i)][2], TypeTextOf(*h)) << i;
            if (chosen.count(const_cast<THook*>(h)))
                picked.push_back(want[size_t(i)]);
            else
                EXPECT_EQ(DrawnBackground(form->lvHooks.Handle, i), HookRowBackground(h->_Type)) << i;
        }
        const auto sel = selectedHooks();
        EXPECT_EQ(std::set<THook*>(sel.begin(), sel.end()), chosen);
        const int f = (int)SendMessageW(form->lvHooks.Handle, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_FOCUSED);
        EXPECT_EQ(hookAt(f), focused);
        PutOnClipboard(L"before");
        form->MenuItem1Click();
        EXPECT_EQ(ClipboardText(), HookCopyText(picked));
    }
    Scan();
    EXPECT_EQ(Rows(), listOrder);
    EXPECT_EQ(form->lvHooks.SelCount(), 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(hookAt(i), g_SelectedProc->HookList->GetItem(i)) << i;
}

// The real program: closing its window in the middle of a scan ends it at
// once with the settings written and the server stopped.
TEST(UiScanProgram, ClosingTheWindowDuringAScanEndsTheProgramCleanly) {
    // While the modules are prepared, and while the two passes run.
    for (const wchar_t* when : {L"Mapping/Reading ", L"] Scanning "}) {
        SCOPED_TRACE(testing::Message() << when);
        KillRunningServer();
        std::wstring exe = BinPath(L"Kestrovan64.exe");
        std::wstring ini = ChangeFileExt(exe, L".ini");
        DeleteFileW(ini.c_str());
        TTargetProcess target;
        ASSERT_TRUE(target.Start(L"scantarget", L"clean")) << target.Output();

        PROCESS_INFORMATION pi;
        ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
        TBoxWatch boxes(pi.dwProcessId);
        CloseHandle(pi.hThread);
        DWORD server = 0;
        {
            TRemoteWindow w;
            ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 60000, 30000));
            int modules = 0;
            ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, ProcessRow(w, target.Pid()), 60000, &modules));
            HWND scan = w.Child(L"&Scan this Process");
            ASSERT_NE(scan, nullptr);
            server = ServerProcessId();
            ASSERT_NE(server, 0u);
            w.Click(scan);
            ASSERT_TRUE(w.WaitForStatus(when, 60000)) << w.Status();
            PostMessageW(w.Form(), WM_CLOSE, 0, 0);
        }
        std::string text;
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(pi.hProcess, 30000, ini, &text));
        EXPECT_NE(text.find("[HookOptions]\r\nbFindPatches=1\r\n"), std::string::npos) << text;
        if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, server)) {
            EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << "the server outlived the program";
            CloseHandle(h);
        }
        DeleteFileW(ini.c_str());
        KillRunningServer();
    }
}

// A target that shows a flood of findings (65,536 export slots of its own,
// rewritten) scanned from the real program: a probe from outside sends the
// window a message after another, each allowed one second, from the click
// until the rows are there; every one is answered, and the view lists every
// finding with its type text and colour.
TEST(UiScanProgram, TheWindowAnswersThroughoutAScanOfAFloodOfFindings) {
    // The most one export table can lead to: its ordinals are 16 bits.
    const int kSlots = 65536;
    KillRunningServer();
    std::wstring exe = BinPath(L"Kestrovan64.exe");
    std::wstring ini = ChangeFileExt(exe, L".ini");
    DeleteFileW(ini.c_str());
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"exportflood", std::to_wstring(kSlots))) << target.Output();
    ASSERT_EQ(target.U64("changed"), uint64_t(kSlots));

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
    TBoxWatch boxes(pi.dwProcessId);
    CloseHandle(pi.hThread);
    TEndIfRunning end{pi.hProcess};
    {
        TRemoteWindow w;
        ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 60000, 30000));
        int modules = 0;
        ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, ProcessRow(w, target.Pid()), 60000, &modules));
        ASSERT_NO_FATAL_FAILURE(ExpectFloodScanAnswered(w, kSlots, 280000));
        PostMessageW(w.Form(), WM_CLOSE, 0, 0);
    }
    std::string text;
    HANDLE process = pi.hProcess;
    pi.hProcess = nullptr;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(process, 60000, ini, &text));
    DeleteFileW(ini.c_str());
    KillRunningServer();
    target.Stop();
}

}  // namespace
