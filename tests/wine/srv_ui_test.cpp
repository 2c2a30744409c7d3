// The main window with the real server and a real 64-bit target: start-up,
// the process and module views, check marks, the control lock and the
// settings file at close. The form runs in this process; one test drives
// the real program from outside.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "BoxWatch.h"
#include "ChildProcess.h"
#include "FormRows.h"
#include "RemoteWindow.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "UiProgramChecks.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mPelmor.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uSettings.h"
#include "uTProcList.h"
#include "uViews.h"

namespace {

// Records the lock state whenever the window is written to.
class TProbeForm : public TfrmMain {
public:
    // One snapshot per log line: the line's text with the lock flag and the enabled state of the
    // refresh button and the file-mapping box at the moment it was written.
    struct TProbe {
        std::wstring text;
        bool locked, refreshEnabled, showFileEnabled;
    };
    // Grows in log order for the life of the form; a test clears it just before the action whose
    // log lines it wants to inspect.
    std::vector<TProbe> probes;
    // The snapshot is taken before the base call, so it shows the state the program was in when it
    // wrote the line; the line is still passed on so the log view stays complete.
    void AddLogLine(const std::wstring& text, COLORREF colour, bool bold) override {
        probes.push_back({text, g_bLocked.load(), btRefreshProcs.Enabled(), cbShowFile.Enabled()});
        TfrmMain::AddLogLine(text, colour, bold);
    }
};

class UiTest : public ::testing::Test {
protected:
    // Resets the globals to a default TSettings and removes the settings file, so MakeForm sees a
    // first start with no file to read and no process chosen by an earlier test.
    void SetUp() override {
        // Each test is a fresh start of the program.
        g_OptionsLoaded = false;
        g_SelectedProc = nullptr;
        OptionsToGlobals(TSettings());
        KillRunningServer();
        // The settings file sits next to the program with only the extension swapped, e.g.
        // C:\bin\x.exe becomes C:\bin\x.ini.
        iniPath = ChangeFileExt(ProgramPath(), L".ini");
        DeleteFileW(iniPath.c_str());
    }
    // The log is printed while the form still exists; then the form goes, the server is stopped
    // and the file written at close is removed.
    void TearDown() override {
        // A failed test shows what the program logged (a box's cause among it).
        if (HasFailure() && form) printf("--- the program's log ---\n%ls\n", form->memLog.Text().c_str());
        form.reset();
        StopServer();
        DeleteFileW(iniPath.c_str());
    }
    // ExitProc and ShowError are replaced so that closing records the exit code instead of ending
    // the test process, and errors are collected instead of shown in a box; ProcessMessages lets
    // the start-up work that Show queues finish before any check.
    void MakeForm() {
        form = std::make_unique<TProbeForm>();
        form->ExitProc = [this](UINT code) { exitCodes.push_back(code); };
        form->ShowError = [this](const std::wstring& text, const std::wstring&) { errors.push_back(text); };
        form->Show();
        Application.ProcessMessages();
    }
    // Gives the row index, or a negative value when the pid is not listed; tests rely on both
    // outcomes.
    int ProcessRow(DWORD pid) const { return FormProcessRow(*form, pid); }
    // Chooses the process as a click would; the module scan runs inside.
    void Choose(DWORD pid) {
        // A failed ASSERT here returns only from Choose; the calling test carries on and fails on
        // its own later checks.
        int row = ProcessRow(pid);
        ASSERT_GE(row, 0);
        form->lvProcesses.SetSelected(row, true);
    }
    int ModuleRow(const std::wstring& name) const { return FormModuleRow(*form, name); }
    // Each module row's item data holds its TModule pointer, cast back here.
    TModule* RowModule(int i) const { return reinterpret_cast<TModule*>(form->lvModules.ItemData(i)); }

    std::wstring iniPath;
    std::unique_ptr<TProbeForm> form;
    std::vector<UINT> exitCodes;
    std::vector<std::wstring> errors;
};

// The target must be running before MakeForm, because the process list is filled once at start-up.
TEST_F(UiTest, StartUpListsTheTargetAndCloseWritesTheSettings) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    MakeForm();

    EXPECT_EQ(form->Caption(), L"Kestrovan64 BETA 0.1 | Running on " + g_sVersionString);
    std::wstring log = form->memLog.AllText();
    EXPECT_NE(log.find(L"Kestrovan is running on: " + g_sVersionString), std::wstring::npos) << log;
    EXPECT_NE(log.find(L"Current Version: "), std::wstring::npos) << log;
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(g_OptionsLoaded);
    // A selection in the log gives way to the next line.
    SendMessageW(form->memLog.Handle, EM_SETSEL, 0, 5);
    LogB(L"after a selection");
    std::wstring log2 = form->memLog.AllText();
    EXPECT_EQ(log2.substr(0, log.size()), log);
    // The new line appears after a closing bracket and ends with a carriage return, i.e. the log
    // prefixes and terminates each line.
    EXPECT_NE(log2.find(L"] after a selection\r"), std::wstring::npos) << log2;
    EXPECT_NE(ConnectedServerPID(), 0u);  // 64-bit Windows: the server was started

    // First start: the defaults in the controls.
    EXPECT_TRUE(form->cbShowFile.Checked());
    EXPECT_TRUE(form->cbExecutable.Checked());
    EXPECT_FALSE(form->cbVirtual.Checked());
    EXPECT_TRUE(form->cbPatches.Checked() && form->cbRelocs.Checked() && form->cbTables.Checked() &&
                form->cbHW.Checked() && form->cbCorDllMain.Checked() && form->cbWritable.Checked());
    EXPECT_EQ(form->seBytes.Value(), 20);
    EXPECT_FALSE(form->cbInjection.Visible());
    EXPECT_FALSE(form->btScan.Enabled());
    EXPECT_EQ(form->lbProc.Text(), L"<>");

    // The target is listed as a 64-bit process; the scanner is not.
    int row = ProcessRow(target.Pid());
    ASSERT_GE(row, 0);
    EXPECT_EQ(form->lvProcesses.ItemText(row, 0), L"[" + std::to_wstring(target.Pid()) + L"]");
    EXPECT_EQ(form->lvProcesses.ItemText(row, 1), L"target_hooktarget.exe");
    // The test runner itself is the process in which the form runs, and it must not appear in the
    // list.
    EXPECT_LT(ProcessRow(GetCurrentProcessId()), 0);
    // Sorted by process id, ascending.
    for (int i = 1; i < form->lvProcesses.Count(); ++i)
        EXPECT_LT(reinterpret_cast<TProcess*>(form->lvProcesses.ItemData(i - 1))->PID,
                  reinterpret_cast<TProcess*>(form->lvProcesses.ItemData(i))->PID);

    // Close with a changed size and option.
    SetWindowPos(form->Handle, nullptr, 40, 30, 1000, 620, SWP_NOZORDER);
    form->cbVirtual.SetChecked(true);
    // The handler is called after the check is set, so the option's global follows the box; the
    // saved file then shows bFindVirtual=1.
    form->cbModulesClick();
    SendMessageW(form->Handle, WM_CLOSE, 0, 0);
    // Exactly one exit, with code 0, shows that closing ends the program once.
    ASSERT_EQ(exitCodes, std::vector<UINT>{0});
    EXPECT_EQ(ConnectedServerPID(), 0u);  // stopped
    std::string ini = ReadFileBytes(iniPath);
    RECT r;
    GetWindowRect(form->Handle, &r);
    // Each key string spans a section header and its consecutive lines, so the order, the CRLF
    // endings and the exact key spelling, including the space in "bShowFileMappings =", are all
    // checked.
    for (std::string key :
         {"[pos]\r\nLeft=" + std::to_string(r.left) + "\r\nTop=" + std::to_string(r.top) + "\r\nWidth=1000\r\n"
                                                                                                "Height=620\r\n",
          std::string("[ModuleOptions]\r\nbShowFileMappings =1\r\nbFindInjections=1\r\nbFindAllExec=1\r\n"
                      "bFindVirtual=1\r\n"),
          std::string("[HookOptions]\r\nbFindPatches=1\r\nbFindRelocs=1\r\nbFindTableHooks=1\r\nbFindHWBP=1\r\n"
                      "iPatchlen=20\r\n"),
          std::string("[GlobalOptions]\r\nbCorDllMain=1\r\nbScanWritable=1\r\n")})
        EXPECT_NE(ini.find(key), std::string::npos) << key << "\n--- in ---\n" << ini;
}

TEST_F(UiTest, StartUpReadsHandEditedSettings) {
    // Hand-written values: Height=$258 is read as hex 0x258 = 600, bFindVirtual=2 counts as set,
    // iPatchlen=3 lies below the spin edit's range, and keys not named keep their defaults.
    WriteFileBytes(iniPath,
                   "[pos]\r\nWidth=1010\r\nHeight=$258\r\n[ModuleOptions]\r\nbFindVirtual=2\r\n"
                   "bShowFileMappings =0\r\n[HookOptions]\r\niPatchlen=3\r\nbFindHWBP=0\r\n");
    MakeForm();
    RECT r;
    GetWindowRect(form->Handle, &r);
    EXPECT_EQ(r.right - r.left, 1010);
    EXPECT_EQ(r.bottom - r.top, 600);
    EXPECT_TRUE(form->cbVirtual.Checked());
    EXPECT_FALSE(form->cbShowFile.Checked());
    EXPECT_FALSE(form->cbHW.Checked());
    // The global keeps the read value 3 even though the spin edit can only show its minimum 7; at
    // close the 3 is written back unchanged while the 2 is normalised to 1.
    EXPECT_EQ(g_iPatchLen, 3);
    EXPECT_EQ(form->seBytes.Value(), 7);  // the spin edit's lowest value
    SendMessageW(form->Handle, WM_CLOSE, 0, 0);
    std::string ini = ReadFileBytes(iniPath);
    EXPECT_NE(ini.find("bFindVirtual=1\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("bShowFileMappings =0\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("iPatchlen=3\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("bFindHWBP=0\r\n"), std::string::npos) << ini;
}

TEST_F(UiTest, OptionControlsWriteTheirGlobals) {
    MakeForm();
    // BM_CLICK toggles the box through the real click path; the default was checked, so the global
    // turns false.
    SendMessageW(form->cbHW.Handle, BM_CLICK, 0, 0);
    EXPECT_FALSE(g_FindHWBP);
    SendMessageW(form->cbWritable.Handle, BM_CLICK, 0, 0);
    EXPECT_FALSE(g_ScanWritable);
    // Clicking the writable box must leave the neighbouring g_CorDllMain untouched.
    EXPECT_TRUE(g_CorDllMain);
    // A typed 5 counts until the edit loses the focus, which brings it to 7.
    form->seBytes.SetText(L"5");
    EXPECT_EQ(g_iPatchLen, 5);
    // The focus loss is delivered as the notification the form receives from the edit; it clamps
    // the text to the minimum and the global follows it.
    SendMessageW(form->Handle, WM_COMMAND, MAKEWPARAM(form->seBytes.Id, EN_KILLFOCUS), (LPARAM)form->seBytes.Handle);
    EXPECT_EQ(form->seBytes.Text(), L"7");
    EXPECT_EQ(g_iPatchLen, 7);
    // Text that is not a number leaves the last valid value (7) in place.
    form->seBytes.SetText(L"abc");
    EXPECT_EQ(g_iPatchLen, 7);
    SendMessageW(form->Handle, WM_CLOSE, 0, 0);
    std::string ini = ReadFileBytes(iniPath);
    // iPatchlen follows bFindHWBP directly in the file, so both the clamped value and the toggled
    // box are checked in one match.
    EXPECT_NE(ini.find("bFindHWBP=0\r\niPatchlen=7\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("bScanWritable=0\r\n"), std::string::npos) << ini;
}

TEST_F(UiTest, ChoosingTheTargetFillsTheModuleView) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    MakeForm();
    // Only log lines written while the process is being chosen should be probed.
    form->probes.clear();
    Choose(target.Pid());

    ASSERT_NE(g_SelectedProc, nullptr);
    EXPECT_EQ(g_SelectedProc->PID, target.Pid());
    EXPECT_EQ(form->lbProc.Text(), L"<[" + std::to_wstring(target.Pid()) + L"]target_hooktarget.exe>");
    int n = form->lvModules.Count();
    ASSERT_GT(n, 0);
    std::wstring found = L"Found " + std::to_wstring(n) + L" modules.";
    EXPECT_EQ(form->sbStatus.Text(), found);
    EXPECT_NE(form->memLog.AllText().find(found), std::wstring::npos);

    // Every module of the target's own list, with its 64-bit base cell.
    auto mods = target.Modules();
    ASSERT_FALSE(mods.empty());
    for (auto& [base, path] : mods) {
        // The name is cut after the last backslash or slash; with neither, npos + 1 wraps to 0 and
        // the whole path is used.
        std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
        int i = ModuleRow(name);
        ASSERT_GE(i, 0) << name;
        EXPECT_EQ(form->lvModules.ItemText(i, 1), AddressCell(int64_t(base), true)) << name;
        EXPECT_TRUE(form->lvModules.Checked(i)) << name;
        EXPECT_EQ(RowModule(i)->ModState, modLinkedImage) << name;
    }
    // Rows keep the filter: no discarded entry, marks only on images.
    for (int i = 0; i < n; ++i) {
        TModule* m = RowModule(i);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->ModState, modDiscard);
        EXPECT_EQ(form->lvModules.Checked(i), ModuleInitiallyChecked(m->ModState)) << m->ModuleName;
        // The virtual-region filter is off by default, so any virtual row means the filter was
        // ignored.
        if (m->ModState == modVirtual) ADD_FAILURE() << "virtual rows are filtered out by default";
    }
    // Sorted by "Object Base", ascending.
    for (int i = 1; i < n; ++i)
        EXPECT_LE(CompareViewText(form->lvModules.ItemText(i - 1, 1), form->lvModules.ItemText(i, 1)), 0);

    // Locked while the scan ran, unlocked after it.
    ASSERT_FALSE(form->probes.empty());
    for (auto& p : form->probes) {
        EXPECT_TRUE(p.locked) << p.text;
        EXPECT_FALSE(p.refreshEnabled) << p.text;
        EXPECT_FALSE(p.showFileEnabled) << p.text;
    }
    EXPECT_FALSE(g_bLocked);
    EXPECT_TRUE(form->btRefreshProcs.Enabled());
    EXPECT_TRUE(form->btScan.Enabled());
}

TEST_F(UiTest, CheckMarksAndFilterBoxes) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    MakeForm();
    Choose(target.Pid());
    ASSERT_GT(form->lvModules.Count(), 0);

    // Unchecking a linked image discards it; checking restores it.
    int i = ModuleRow(L"target_hooktarget.exe");
    ASSERT_GE(i, 0);
    TModule* m = RowModule(i);
    EXPECT_TRUE(m->isMainMod);
    form->lvModules.SetChecked(i, false);
    EXPECT_EQ(m->ModState, modDiscard);
    form->lvModules.SetChecked(i, true);
    EXPECT_EQ(m->ModState, modLinkedImage);

    // Popup commands on the selection.
    form->lvModules.SetSelected(i, true);
    form->Uncheck1Click();
    EXPECT_FALSE(form->lvModules.Checked(i));
    EXPECT_EQ(m->ModState, modDiscard);
    form->Check1Click();
    EXPECT_TRUE(form->lvModules.Checked(i));
    EXPECT_EQ(m->ModState, modLinkedImage);

    // A row of another kind does not keep a mark (the target's mapped file
    // and executable region give such rows).
    int other = -1;
    // The loop stops at the first row whose state may not carry a mark.
    for (int k = 0; k < form->lvModules.Count() && other < 0; ++k)
        if (!MayHoldCheckMark(RowModule(k)->ModState)) other = k;
    ASSERT_GE(other, 0);
    eModType before = RowModule(other)->ModState;
    // The mark is refused, and the row's state keeps its previous value.
    form->lvModules.SetChecked(other, true);
    EXPECT_FALSE(form->lvModules.Checked(other));
    EXPECT_EQ(RowModule(other)->ModState, before);

    // During a hook scan no row's state changes: neither mark nor selection.
    form->lvModules.SetSelected(i, false);
    // The flag is set by hand without a real scan, and reset afterwards so the following steps
    // behave normally.
    g_bScanning = true;
    form->lvModules.SetChecked(i, false);
    form->lvModules.SetSelected(i, true);
    EXPECT_TRUE(form->lvModules.Checked(i));
    EXPECT_FALSE(form->lvModules.Selected(i));
    EXPECT_EQ(m->ModState, modLinkedImage);
    g_bScanning = false;
    // Under the lock a selection is taken away again.
    form->LockControls();
    form->lvModules.SetSelected(i, true);
    EXPECT_EQ(form->lvModules.SelCount(), 0);
    form->UnlockControls();

    // After the scan "Object Base" is the sort column: its click reverses.
    int n = form->lvModules.Count();
    // The module scan left column 1 as the sort column, so clicking it again flips the order to
    // descending.
    form->lvModulesColumnClick(1);
    EXPECT_TRUE(form->SortReverse);
    for (int k = 1; k < n; ++k)
        EXPECT_GE(CompareViewText(form->lvModules.ItemText(k - 1, 1), form->lvModules.ItemText(k, 1)), 0);

    // A filter box re-runs the module scan of the chosen process.
    auto rowsOf = [&](eModType st) {
        int c = 0;
        for (int k = 0; k < form->lvModules.Count(); ++k) c += RowModule(k)->ModState == st;
        return c;
    };
    int exec = rowsOf(modExecutable);
    // Without executable-region rows the toggle below would test nothing.
    ASSERT_GT(exec, 0);
    SendMessageW(form->cbExecutable.Handle, BM_CLICK, 0, 0);
    EXPECT_FALSE(g_FindAllExec);
    EXPECT_EQ(rowsOf(modExecutable), 0);
    // Exactly the executable rows disappear, so the rescan changed nothing else.
    EXPECT_EQ(form->lvModules.Count(), n - exec);
    SendMessageW(form->cbExecutable.Handle, BM_CLICK, 0, 0);
    EXPECT_TRUE(g_FindAllExec);
    EXPECT_EQ(rowsOf(modExecutable), exec);

    // A refresh drops the target and empties the module view.
    SendMessageW(form->btRefreshProcs.Handle, BM_CLICK, 0, 0);
    EXPECT_EQ(g_SelectedProc, nullptr);
    EXPECT_EQ(form->lvModules.Count(), 0);
    EXPECT_EQ(form->lbProc.Text(), L"<>");
}

// Gives an empty string when the clipboard cannot be opened or holds no Unicode text; the text is
// copied before GlobalUnlock, since the locked pointer is only valid until then.
std::wstring ClipboardText() {
    std::wstring s;
    if (!OpenClipboard(nullptr)) return s;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            s = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return s;
}

TEST_F(UiTest, CopiesAndDumpOfModuleRows) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    MakeForm();
    Choose(target.Pid());
    // a is the target's executable and b a system library that every target loads.
    int a = ModuleRow(L"target_hooktarget.exe"), b = ModuleRow(L"kernel32.dll");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    TModule* ma = RowModule(a);

    form->lvModules.SetSelected(a, true);
    form->CopyLines1Click();
    EXPECT_EQ(ClipboardText(), ma->ModulePath);
    // The copy joins columns 0 to 2 with " || " and appends the full module path.
    form->CopyLines2Click();
    EXPECT_EQ(ClipboardText(), form->lvModules.ItemText(a, 0) + L" || " + form->lvModules.ItemText(a, 1) + L" || " +
                                   form->lvModules.ItemText(a, 2) + L" || " + ma->ModulePath);
    form->lvModules.SetSelected(b, true);
    std::wstring two = ClipboardText();
    form->CopyLines2Click();
    two = ClipboardText();
    // With two rows selected, each copied line ends in CRLF, giving two newlines in all.
    EXPECT_EQ(std::count(two.begin(), two.end(), L'\n'), 2) << two;
    EXPECT_EQ(two.substr(two.size() - 2), L"\r\n");

    // The dump writes the module's memory image as read from the target.
    std::wstring out = UniqueTempPath(L"dump", L".bin");
    DeleteFileW(out.c_str());
    std::wstring offered, pattern;
    // Stands in for the save dialog: records the offered name and pattern, then points the dump at
    // the temporary path.
    form->AskDumpFile = [&](std::wstring& name, const std::wstring& pat) {
        offered = name;
        pattern = pat;
        name = out;
        return true;
    };
    // Only row a stays selected, so the dump concerns the executable and the offered pattern comes
    // from its extension.
    form->lvModules.SetSelected(b, false);
    form->DumpModule1Click();
    EXPECT_EQ(offered, L"target_hooktarget.exe");
    EXPECT_EQ(pattern, L"*.exe");
    // The buffer read from the target is released once the file is written.
    EXPECT_EQ(ma->pMem, nullptr);
    std::string dumped = ReadFileBytes(out);
    // The file is exactly the module size, taken as 32 bits.
    ASSERT_EQ(dumped.size(), size_t(uint32_t(ma->ModuleSize)));
    std::string head(0x1000, '\0');
    SIZE_T got = 0;
    // The first page read straight from the target must equal the file's first page.
    ASSERT_TRUE(ReadProcessMemory(target.Process(), (void*)ma->ModuleBase, head.data(), head.size(), &got));
    EXPECT_EQ(dumped.substr(0, head.size()), head);
    DeleteFileW(out.c_str());

    // Cancelled: no file, no buffer left.
    form->AskDumpFile = [](std::wstring&, const std::wstring&) { return false; };
    form->DumpModule1Click();
    EXPECT_EQ(GetFileAttributesW(out.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ma->pMem, nullptr);
}

TEST_F(UiTest, HookRowsShowTheFindingsAndCopy) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    MakeForm();
    Choose(target.Pid());
    TProcess* p = g_SelectedProc;
    ASSERT_NE(p, nullptr);
    // Each case gives a hook kind with the object, type and original-instruction texts its row
    // should show.
    struct Case {
        THookType type;
        const wchar_t* obj;
        const wchar_t* type_text;
        const wchar_t* original;
    } cases[] = {
        {htMemory, L"  ntdll.dll!NtClose", L"Detour", L"mov r10, rcx"},
        {htIATIntermodular, L"kernel32.dll!Sleep", L"IAT - Intermodular", L"mov r10, rcx"},
        {htHWBP, L"Thread 12", L"Dr0 (Execute)", L""},
    };
    for (const Case& c : cases) {
        auto* h = new THook();
        h->_Type = c.type;
        h->sHookedObj = c.obj;
        h->sredInfo = L"0x1 => [0x2] :: x";
        h->sPatchType = L"Detour";
        // For the hardware breakpoint the original-instruction field holds the register text,
        // which the view shows as the type while leaving the original column blank.
        h->sOrgInstr = c.type == htHWBP ? L"Dr0 (Execute)" : L"mov r10, rcx";
        h->sNewInstr = L"jmp 0x2";
        // The pointer difference is the case index, so the start addresses are 0x1000, 0x1001 and
        // 0x1002.
        h->dwVAStart = int64_t(0x1000 + (&c - cases));
        p->HookList->Add(h);
    }
    // The return value is the number of rows filled, shown in the order the hooks were added.
    ASSERT_EQ(form->FillHookView(p), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(form->lvHooks.ItemText(i, 0), cases[i].obj);
        EXPECT_EQ(form->lvHooks.ItemText(i, 2), cases[i].type_text);
        EXPECT_EQ(form->lvHooks.ItemText(i, 3), cases[i].original);
        EXPECT_EQ(form->lvHooks.ItemText(i, 4), L"jmp 0x2");
    }
    form->lvHooks.SetSelected(0, true);
    form->MenuItem1Click();
    // The copy drops the leading spaces of the object text, takes the second field from sredInfo,
    // and ends with CRLF.
    EXPECT_EQ(ClipboardText(), L"ntdll.dll!NtClose || 0x1 => [0x2] :: x || Detour || mov r10, rcx || jmp 0x2\r\n");
    // A refresh empties the view before the processes (and findings) go.
    SendMessageW(form->btRefreshProcs.Handle, BM_CLICK, 0, 0);
    EXPECT_EQ(form->lvHooks.Count(), 0);
}

TEST_F(UiTest, AProcessThatEndedCannotBeChosen) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A second copy of the target is started directly, so its handle can be used to end it.
    std::wstring cmd = L"\"" + BinPath(L"target_hooktarget.exe") + L"\" basic";
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(pi.hThread);
    MakeForm();
    int row = ProcessRow(pi.dwProcessId);
    ASSERT_GE(row, 0);
    // The process was listed at start-up and is only ended afterwards, so its row remains.
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    // Gone once nobody holds a handle to it any more.
    for (int k = 0; k < 100; ++k) {
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION | PROCESS_VM_READ, FALSE,
                               pi.dwProcessId);
        if (!h) break;
        CloseHandle(h);
        Sleep(100);
    }
    // The target chosen before stays the current one.
    Choose(target.Pid());
    TProcess* before = g_SelectedProc;
    ASSERT_NE(before, nullptr);
    const std::wstring label = form->lbProc.Text();

    // The failed open shows a status message, leaves the module view empty and keeps the earlier
    // choice, the label and the unlocked controls.
    form->lvProcesses.SetSelected(row, true);
    EXPECT_EQ(form->sbStatus.Text(), L"Can't open process. Process alive?");
    EXPECT_EQ(form->lvModules.Count(), 0);
    EXPECT_EQ(g_SelectedProc, before);
    EXPECT_EQ(form->lbProc.Text(), label);
    EXPECT_FALSE(g_bLocked);
    EXPECT_TRUE(form->btRefreshProcs.Enabled());
}

TEST_F(UiTest, ColumnClicksSortTheProcessView) {
    MakeForm();
    int n = form->lvProcesses.Count();
    // More than two rows are needed for the order checks to mean anything.
    ASSERT_GT(n, 2);
    auto pid = [&](int i) { return reinterpret_cast<TProcess*>(form->lvProcesses.ItemData(i))->PID; };
    // Column 0 is already the sort column after start-up, so this click reverses it to descending.
    form->lvProcessesColumnClick(0);  // the refresh's column: reversed
    for (int i = 1; i < n; ++i) EXPECT_GT(pid(i - 1), pid(i));
    // A new column starts ascending.
    form->lvProcessesColumnClick(1);
    EXPECT_EQ(form->SortColumnP, 1);
    EXPECT_FALSE(form->SortReverseP);
    for (int i = 1; i < n; ++i)
        EXPECT_LE(CompareViewText(form->lvProcesses.ItemText(i - 1, 1), form->lvProcesses.ItemText(i, 1)), 0);
    // A refresh sorts by process id again, keeping the direction.
    form->lvProcessesColumnClick(1);
    SendMessageW(form->btRefreshProcs.Handle, BM_CLICK, 0, 0);
    EXPECT_EQ(form->SortColumnP, 0);
    EXPECT_TRUE(form->SortReverseP);
    for (int i = 1; i < form->lvProcesses.Count(); ++i) EXPECT_GT(pid(i - 1), pid(i));
}

TEST_F(UiTest, SettingsThatCannotBeWrittenAreReportedOnceAndTheProgramEnds) {
    MakeForm();
    // A folder in place of the settings file: every write fails.
    ASSERT_TRUE(CreateDirectoryW(iniPath.c_str(), nullptr));
    SendMessageW(form->Handle, WM_CLOSE, 0, 0);
    // The directory is removed before any assertion can end the test, since TearDown only deletes
    // a file.
    RemoveDirectoryW(iniPath.c_str());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(iniPath), std::wstring::npos) << errors[0];
    // The program still exits with code 0 after reporting the single error.
    EXPECT_EQ(exitCodes, std::vector<UINT>{0});
}

// The real 64-bit program: the process list is filled after start, and the
// settings file is written when the window is closed.
TEST(UiProgram, StartsListsProcessesAndWritesSettingsAtClose) {
    // The real program runs in its own process, so the server and its settings file are prepared
    // the same way SetUp does for the form.
    KillRunningServer();
    std::wstring exe = BinPath(L"Kestrovan64.exe");
    std::wstring ini = ChangeFileExt(exe, L".ini");
    DeleteFileW(ini.c_str());
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
    // The watch is tied to the program's pid right after launch, before any interaction.
    TBoxWatch boxes(pi.dwProcessId);
    CloseHandle(pi.hThread);
    {
        TRemoteWindow w;
        ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 60000, 30000));
        int row = ProcessRow(w, target.Pid());
        ASSERT_GE(row, 0);
        int modules = 0;
        ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, row, 60000, &modules));
        // Posted rather than sent, so the test does not block on the other process handling the
        // close.
        PostMessageW(w.Form(), WM_CLOSE, 0, 0);
    }
    std::string text;
    // Waits up to 30 s for the exit and checks the settings file it wrote.
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(pi.hProcess, 30000, ini, &text));
    DeleteFileW(ini.c_str());
    KillRunningServer();
}

}  // namespace
