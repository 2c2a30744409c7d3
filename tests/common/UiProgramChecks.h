// Checks shared by the tests that drive the real Kestrovan64 program from
// outside (either width): its start, the module view of a chosen process, and
// its end with the settings file it writes. They fail the running test;
// callers wrap them in ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <windows.h>

#include <string>

#include "RemoteWindow.h"

// Attaches to the program's window, checks its caption and waits until the
// process view holds rows.
void AttachAndWaitForProcesses(TRemoteWindow& w, DWORD pid, DWORD attachTimeoutMs, DWORD rowsTimeoutMs);

// The process view's row of a process id, or -1.
int ProcessRow(const TRemoteWindow& w, DWORD pid);

// Selects the row, waits for the module scan and checks the module view and
// the status line; *modules is the number of module rows.
void SelectAndExpectModules(TRemoteWindow& w, int row, DWORD timeoutMs, int* modules);

// Waits for the program's end, expects exit code 0 and reads the settings
// file into *text, checking the sections every close writes.
void ExpectCleanExitAndSettings(HANDLE process, DWORD timeoutMs, const std::wstring& ini, std::string* text);

// A flood target's scan from the window: clicks "&Scan this Process" and
// probes the window from the click until the "Done." line is there and the
// rows were checked (while the probe goes on): exactly `findings` rows, each
// of a sample an "EAT - Local" row with a caption, yellow at both ends, and
// the line counting them. Every message must have been answered; how many
// were sent and how long the window took are printed.
void ExpectFloodScanAnswered(TRemoteWindow& w, int findings, DWORD timeoutMs);

// Ends a started program that still runs when the test leaves early (a
// failed assertion); a test that hands the handle on clears it first.
struct TEndIfRunning {
    HANDLE& h;
    ~TEndIfRunning() {
        if (h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT) TerminateProcess(h, 1);
    }
};
