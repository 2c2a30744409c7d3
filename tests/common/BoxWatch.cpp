#include "BoxWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Texts are taken without sending messages: the window thread may be the
// test's own, waiting in the box.
std::wstring TextOf(HWND h) {
    wchar_t t[1024] = {};
    InternalGetWindowText(h, t, 1024);
    return t;
}

struct TFound {
    DWORD pid;
    std::vector<HWND> boxes;
};

BOOL CALLBACK CollectBoxes(HWND h, LPARAM l) {
    auto* f = reinterpret_cast<TFound*>(l);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    wchar_t cls[16] = {};
    if (pid == f->pid && IsWindowVisible(h) && GetClassNameW(h, cls, 16) && wcscmp(cls, L"#32770") == 0)
        f->boxes.push_back(h);
    return TRUE;
}

}  // namespace

// The display driver is loaded here, on the constructing thread: Wine loads
// it on a thread's first window call, and a watch thread doing so while the
// main thread loads a DLL that needs it (shell32 bringing comctl32 in)
// deadlocks on the loader lock.
TBoxWatch::TBoxWatch(DWORD pid) : FPid(pid) {
    GetDesktopWindow();
    FThread = std::thread([this] { Run(); });
}

TBoxWatch::~TBoxWatch() {
    FStop = true;
    FThread.join();
}

void TBoxWatch::Expect(const std::wstring& caption) {
    std::lock_guard<std::mutex> g(FExpectedLock);
    FExpected.insert(caption);
}

void TBoxWatch::ExpectNone() {
    std::lock_guard<std::mutex> g(FExpectedLock);
    FExpected.clear();
}

void TBoxWatch::Run() {
    while (!FStop) {
        TFound f{FPid, {}};
        EnumWindows(CollectBoxes, reinterpret_cast<LPARAM>(&f));
        // Only boxes still shown stay answered (a handle can come again).
        std::set<HWND> shown(f.boxes.begin(), f.boxes.end());
        std::erase_if(FAnswered, [&](HWND h) { return !shown.count(h); });
        for (HWND box : f.boxes) {
            if (FAnswered.count(box)) continue;
            {
                std::lock_guard<std::mutex> g(FExpectedLock);
                if (FExpected.count(TextOf(box))) continue;
            }
            Answer(box);
        }
        Sleep(100);
    }
}

void TBoxWatch::Answer(HWND box) {
    std::wstring text;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[16] = {};
        GetClassNameW(c, cls, 16);
        const std::wstring t = TextOf(c);
        if (!t.empty() && _wcsicmp(cls, L"Button") != 0) text += (text.empty() ? L"" : L" ") + t;
    }
    FAnswered.insert(box);
    // The answer that asks for least: "No" or "Cancel" where the box has it.
    int id = IDOK;
    for (int b : {IDNO, IDCANCEL})
        if (GetDlgItem(box, b)) {
            id = b;
            break;
        }
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    ADD_FAILURE() << "a box of process " << FPid << " was answered: [" << testing::PrintToString(TextOf(box))
                  << "] " << testing::PrintToString(text);
}

TBoxWatch& OwnBoxes() {
    static TBoxWatch own(GetCurrentProcessId());
    return own;
}
