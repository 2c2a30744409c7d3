/*
 * Carries out the window checks with gtest assertions, so a failed ASSERT returns only from the
 * helper and callers check for a fatal failure. Each works through a TRemoteWindow;
 * AttachAndWaitForProcesses attaches it, ProcessRow gives the row SelectAndExpectModules selects,
 * and ExpectFloodScanAnswered drives the scan button while a second thread probes the window.
 */
#include "UiProgramChecks.h"

#include <gtest/gtest.h>

#include "TestUtil.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

void AttachAndWaitForProcesses(TRemoteWindow& w, DWORD pid, DWORD attachTimeoutMs, DWORD rowsTimeoutMs) {
    ASSERT_TRUE(w.Attach(pid, attachTimeoutMs));
    // rfind with position 0 only matches at the start, so this checks the caption's prefix.
    EXPECT_EQ(w.Caption().rfind(L"Kestrovan64 BETA 0.1 | Running on ", 0), 0u) << w.Caption();
    ASSERT_TRUE(w.WaitForRows(w.Processes(), rowsTimeoutMs));
}

int ProcessRow(const TRemoteWindow& w, DWORD pid) {
    // Column 0 is searched for the id in brackets: pid 4242 gives "[4242]".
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
    // Starts at 1 so an exit code that was never read cannot pass as 0.
    DWORD code = 1;
    const bool ended = WaitProcessExit(process, timeoutMs, &code);
    // Closed before the assertions so an early return does not keep the handle open.
    CloseHandle(process);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    *text = ReadFileBytes(ini);
    // Each key spans its line break, so a key must follow its section header directly; the space
    // in "bShowFileMappings =1" is matched as written.
    for (const char* key : {"[pos]\r\nLeft=", "[ModuleOptions]\r\nbShowFileMappings =1\r\n",
                            "[GlobalOptions]\r\nbCorDllMain=1\r\nbScanWritable=1\r\n"})
        EXPECT_NE(text->find(key), std::string::npos) << key << "\n--- in ---\n" << *text;
}

void ExpectFloodScanAnswered(TRemoteWindow& w, int findings, DWORD timeoutMs) {
    HWND scan = w.Child(L"&Scan this Process");
    ASSERT_NE(scan, nullptr);
    std::atomic<bool> stop{false};
    // Messages sent and unanswered; the slowest answer and the longest time
    // between two answers (ms).
    struct {
        int sent = 0, missed = 0;
        DWORD slowest = 0, longestSilence = 0;
    } f;
    const HWND form = w.Form();
    std::thread probe([&] {
        DWORD lastAnswer = GetTickCount();
        while (!stop) {
            DWORD_PTR r = 0;
            const DWORD t0 = GetTickCount();
            // WM_NULL every 10 ms with a one-second timeout; a timeout counts as missed.
            const bool answered = SendMessageTimeoutW(form, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &r) != 0;
            const DWORD now = GetTickCount();
            ++f.sent;
            if (answered) {
                f.slowest = std::max(f.slowest, now - t0);
                f.longestSilence = std::max(f.longestSilence, now - lastAnswer);
                lastAnswer = now;
            } else {
                ++f.missed;
            }
            Sleep(10);
        }
    });
    w.Click(scan);
    const bool done = w.WaitForStatus(L"Done. ", timeoutMs);
    // The rows are read while the probe goes on: the window draws them too.
    const int rows = w.Count(w.Hooks());
    std::vector<int> sample;
    // One index in every findings/50 (at least 1) plus the last: 1000 findings give 0, 20, …, 980
    // and 999; with 0 findings the sample is just -1, which ends the loop.
    for (int i = 0; i < findings; i += std::max(1, findings / 50)) sample.push_back(i);
    sample.push_back(findings - 1);
    for (int i : sample) {
        if (i < 0 || i >= rows) break;
        EXPECT_EQ(w.ItemText(w.Hooks(), i, 2), L"EAT - Local") << i;
        EXPECT_NE(w.ItemText(w.Hooks(), i, 0), L"") << i;
    }
    EXPECT_EQ(w.RowBackground(w.Hooks(), findings - 1), RGB(255, 255, 0));
    EXPECT_EQ(w.RowBackground(w.Hooks(), 0), RGB(255, 255, 0));
    const std::wstring status = w.Status();
    // The probe stops only after every read, so it covers the window drawing the rows.
    stop = true;
    probe.join();
    printf("flood scan of %d findings: %d probes, %d unanswered, slowest answer %lu ms, longest silence %lu ms\n",
           findings, f.sent, f.missed, (unsigned long)f.slowest, (unsigned long)f.longestSilence);
    // Asserted after join: an early return with the probe thread still joinable would end the
    // program.
    ASSERT_TRUE(done) << status;
    EXPECT_GT(f.sent, 0);
    EXPECT_EQ(f.missed, 0) << "of " << f.sent << " messages";
    EXPECT_EQ(rows, findings);
    EXPECT_EQ(status.rfind(L"Done. " + std::to_wstring(findings) + L" Hooks found in ", 0), 0u) << status;
}
