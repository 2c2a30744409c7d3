// The i686 deliverable scanning from its window, as a user would: hooked
// 32-bit targets read directly and hooked 64-bit targets read through the
// server each show one row per planted hook, with its type text and colour,
// and the "Done." line counts the rows.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <memory>
#include <string>

#include "BoxWatch.h"
#include "ChildProcess.h"
#include "FormRows.h"
#include "RemoteWindow.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "UiProgramChecks.h"
#include "uTHookList.h"

namespace {

// The kind of a row by its "Type of Hook" text: the fixed texts of the table
// and relocation kinds, a breakpoint's condition, else a code patch's own
// description.
THookType KindOfText(const std::wstring& t) {
    static const std::map<std::wstring, THookType> fixed = {
        {L"Relocation - Local", htRelocLocal}, {L"Relocation - Intermodular", htRelocIntermodular},
        {L"EAT - Local", htEATLocal},          {L"IAT - Homonymous", htIATHomonymous},
        {L"EAT - Intermodular", htEATIntermodular}, {L"IAT - Local", htIATLocal},
        {L"IAT - Intermodular", htIATIntermodular},
    };
    auto it = fixed.find(t);
    if (it != fixed.end()) return it->second;
    return t.rfind(L"HW Breakpoint - ", 0) == 0 ? htHWBP : htMemory;
}

const char* KindName(THookType t) {
    static const char* const names[] = {"htMemory",          "htRelocLocal", "htRelocIntermodular",
                                        "htEATLocal",        "htIATHomonymous", "htEATIntermodular",
                                        "htIATLocal",        "htIATIntermodular", "htHWBP"};
    return t <= htHWBP ? names[t] : "?";
}

// Counts by kind, as text for the failure messages.
std::string KindCounts(const std::map<THookType, int>& m) {
    std::string s;
    for (auto& [k, n] : m) s += std::string(KindName(k)) + "=" + std::to_string(n) + " ";
    return s;
}

struct TPlanted {
    const wchar_t* name;
    const wchar_t* mode;
    std::map<THookType, int> kinds;
};

}  // namespace

TEST(UiScanEndToEnd, DeliverableShowsThePlantedHooksOf32And64BitTargets) {
    BOOL wow = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow);
    ASSERT_TRUE(wow) << "runs on 64-bit Windows";
    const std::map<THookType, int> tables = {
        {htEATLocal, 1}, {htEATIntermodular, 1}, {htIATLocal, 2}, {htIATIntermodular, 1}};
    const std::map<THookType, int> patches = {{htMemory, 6}, {htRelocIntermodular, 1}};
    const std::map<THookType, int> breakpoints = {{htHWBP, 7}};
    const TPlanted cases[] = {
        {L"tablehooks32", L"", tables},   {L"inlinehooks32", L"basic", patches}, {L"scantarget32", L"hwbp", breakpoints},
        {L"tablehooks", L"", tables},     {L"inlinehooks", L"basic", patches},   {L"scantarget", L"hwbp", breakpoints},
    };
    std::wstring exe = BinPath(L"Kestrovan64.exe");
    std::wstring ini = BinPath(L"Kestrovan64.ini");
    DeleteFileW(ini.c_str());
    std::vector<std::unique_ptr<TTargetProcess>> targets;
    for (const TPlanted& c : cases) {
        targets.push_back(std::make_unique<TTargetProcess>());
        ASSERT_TRUE(targets.back()->Start(c.name, c.mode, 600000)) << targets.back()->Output();
    }

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
    TBoxWatch boxes(pi.dwProcessId);
    CloseHandle(pi.hThread);
    // A failed check leaves no program behind.
    TEndIfRunning end{pi.hProcess};
    {
        TRemoteWindow w;
        ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 600000, 300000));
        EXPECT_EQ(w.Columns(w.Hooks()),
                  (std::vector<std::wstring>{L"Hooked/Modified Object", L"Hook Redirection/Info", L"Type of Hook",
                                             L"Original Instruction / Bytes", L"New Instruction / Bytes"}));
        HWND scan = w.Child(L"&Scan this Process");
        ASSERT_NE(scan, nullptr);
        // One target's scan; a failed check ends that target only.
        auto scanTarget = [&](const TPlanted& c, DWORD pid) {
            int modules = 0;
            ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, ProcessRow(w, pid), 600000, &modules));
            ASSERT_TRUE(IsWindowEnabled(scan));
            w.Click(scan);
            // A question box in the middle of a scan is a failure the box
            // watch names and answers "No"; the scan goes on.
            ASSERT_TRUE(w.WaitForStatus(L"Done. ", 300000)) << w.Status() << "\n" << w.TopLevelWindows();
            const int n = w.Count(w.Hooks());
            const std::wstring status = w.Status();
            const std::wstring head = L"Done. " + std::to_wstring(n) + L" Hooks found in ";
            EXPECT_EQ(status.rfind(head, 0), 0u) << status;
            EXPECT_EQ(status.substr(status.size() - 4), L" ms.") << status;
            EXPECT_NE(w.Text(w.LogView()).find(status), std::wstring::npos);

            std::map<THookType, int> seen;
            for (int i = 0; i < n; ++i) {
                const THookType kind = KindOfText(w.ItemText(w.Hooks(), i, 2));
                ++seen[kind];
                EXPECT_NE(w.ItemText(w.Hooks(), i, 0), L"") << i;
                if (kind == htHWBP) {
                    EXPECT_EQ(w.ItemText(w.Hooks(), i, 3), L"") << i;
                }
                EXPECT_EQ(w.RowBackground(w.Hooks(), i), HookRowBackground(kind)) << i;
            }
            EXPECT_EQ(KindCounts(seen), KindCounts(c.kinds));
        };
        for (size_t k = 0; k < std::size(cases); ++k) {
            SCOPED_TRACE(cases[k].name);
            scanTarget(cases[k], targets[k]->Pid());
        }
        PostMessageW(w.Form(), WM_CLOSE, 0, 0);
    }
    std::string text;
    HANDLE process = pi.hProcess;
    pi.hProcess = nullptr;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(process, 120000, ini, &text));
    DeleteFileW(ini.c_str());
    for (auto& t : targets) t->Stop();
}

// A 64-bit target that shows 65,536 findings (export slots of its own,
// rewritten), scanned by the deliverable through the server: a probe from
// outside has every message answered from the click until the rows are
// there, and the view lists every finding.
TEST(UiScanEndToEnd, DeliverableAnswersThroughoutAScanOfAFloodOfFindings) {
    // The most one export table can lead to: its ordinals are 16 bits.
    const int kSlots = 65536;
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"exportflood", std::to_wstring(kSlots), 600000)) << target.Output();
    ASSERT_EQ(target.U64("changed"), uint64_t(kSlots));
    std::wstring exe = BinPath(L"Kestrovan64.exe");
    std::wstring ini = BinPath(L"Kestrovan64.ini");
    DeleteFileW(ini.c_str());
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
    TBoxWatch boxes(pi.dwProcessId);
    CloseHandle(pi.hThread);
    TEndIfRunning end{pi.hProcess};
    {
        TRemoteWindow w;
        ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 600000, 300000));
        int modules = 0;
        ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, ProcessRow(w, target.Pid()), 600000, &modules));
        ASSERT_NO_FATAL_FAILURE(ExpectFloodScanAnswered(w, kSlots, 900000));
        PostMessageW(w.Form(), WM_CLOSE, 0, 0);
    }
    std::string text;
    HANDLE process = pi.hProcess;
    pi.hProcess = nullptr;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(process, 120000, ini, &text));
    DeleteFileW(ini.c_str());
    target.Stop();
}
