// Driving the main window of a Kestrovan64 process from a test: finding its
// controls and reading and setting list-view rows across the process
// boundary (the test and the program have the same pointer width).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class TRemoteWindow {
public:
    ~TRemoteWindow();
    // Starts a program without arguments; the caller closes pi's handles.
    static bool Launch(const std::wstring& exe, PROCESS_INFORMATION& pi);
    // Waits for the main form of the process with this id.
    bool Attach(DWORD pid, DWORD timeoutMs);
    HWND Form() const { return FForm; }
    std::wstring Caption() const;

    // The three list views by their styles: the process view (single
    // selection), the module view (check boxes) and the hook view.
    HWND Processes() const { return FProcesses; }
    HWND Modules() const { return FModules; }
    // The status bar's text.
    std::wstring Status() const;

    int Count(HWND lv) const;
    std::wstring ItemText(HWND lv, int item, int sub) const;
    // The first row whose column sub reads text (letter case ignored), or -1.
    int FindRow(HWND lv, int sub, const std::wstring& text) const;
    // Selects one row; returns when the program has handled the selection
    // (the module scan runs inside it).
    bool Select(HWND lv, int item, DWORD timeoutMs) const;
    bool Checked(HWND lv, int item) const;
    // Waits until the view has at least one row.
    bool WaitForRows(HWND lv, DWORD timeoutMs) const;

private:
    bool Alloc();
    DWORD FPid = 0;
    HANDLE FProcess = nullptr;
    HWND FForm = nullptr, FProcesses = nullptr, FModules = nullptr, FStatus = nullptr;
    void* FRemote = nullptr;  // scratch memory in the program
};
