// The boxes a program under test shows (dialog windows, class "#32770"). A
// test never waits on one: a box nobody expected is answered at once and
// fails the running test with its caption and text.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class TBoxWatch {
public:
    // Watches the top-level windows of the process with this id.
    explicit TBoxWatch(DWORD pid);
    ~TBoxWatch();
    TBoxWatch(const TBoxWatch&) = delete;
    TBoxWatch& operator=(const TBoxWatch&) = delete;

    // A box or dialog with this caption is the test's own to answer.
    void Expect(const std::wstring& caption);
    // Forgets the expected captions.
    void ExpectNone();

private:
    void Run();
    void Answer(HWND box);

    const DWORD FPid;
    std::atomic<bool> FStop{false};
    std::mutex FExpectedLock;  // guards FExpected
    std::set<std::wstring> FExpected;
    std::set<HWND> FAnswered;  // the watch thread's own
    std::thread FThread;
};

// The watch over the test program's own boxes: the test main starts it and
// forgets the expected captions before each test.
TBoxWatch& OwnBoxes();
