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
    HWND Hooks() const { return FHooks; }
    // The rich-edit log.
    HWND LogView() const { return FLog; }
    // A child window (button, check box) by its caption, or nullptr.
    HWND Child(const std::wstring& caption) const;
    // Any window's text (a log of any length).
    std::wstring Text(HWND h) const;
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
    // Presses a button as a click would; returns at once (the handler runs
    // in the program).
    void Click(HWND button) const;
    // The program's visible top-level windows, as "class 'caption'" lines
    // (to say what it waits in when a test times out).
    std::wstring TopLevelWindows() const;
    // A top-level window of the program by class and caption (empty: any).
    HWND FindTopLevel(const std::wstring& cls, const std::wstring& caption) const;
    // Waits until the status bar's text contains part.
    bool WaitForStatus(const std::wstring& part, DWORD timeoutMs) const;
    // The column headers of a view.
    std::vector<std::wstring> Columns(HWND lv) const;
    // The background colour drawn in a row of a view, sampled from the
    // screen beside the text of its last column.
    COLORREF RowBackground(HWND lv, int item) const;
    // Waits until the view has at least one row.
    bool WaitForRows(HWND lv, DWORD timeoutMs) const;

private:
    bool Alloc();
    DWORD FPid = 0;
    HANDLE FProcess = nullptr;
    HWND FForm = nullptr, FProcesses = nullptr, FModules = nullptr, FHooks = nullptr, FStatus = nullptr,
         FLog = nullptr;
    std::vector<HWND> FChildren;
    void* FRemote = nullptr;  // scratch memory in the program
};
