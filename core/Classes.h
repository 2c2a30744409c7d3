// A small thread class with synchronous calls onto the window thread, in the
// manner of a GUI class library: the window thread drains pending calls with
// CheckSynchronize from its message loop and its waits.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

// The thread that owns the window. Defaults to the thread that started the
// program; the window (or a test) may set it explicitly.
DWORD MainThreadID();
void SetMainThreadID(DWORD tid);
bool IsMainThread();

// Called whenever a call was queued for the window thread, so the window can
// wake its message loop (post a message). May be empty.
void SetWakeMainThread(void (*wake)());

// Runs fn on the window thread and waits for it. On the window thread it runs
// at once. An exception raised by fn is raised again in the caller.
void Synchronize(const std::function<void()>& fn);

// Runs every pending synchronous call; returns true when one ran. Window
// thread only.
bool CheckSynchronize(DWORD timeoutMs = 0);

// An event handle that is set whenever a call is pending, for waits of the
// window thread (MsgWaitForMultipleObjects).
HANDLE SyncEvent();

// A thread object, created suspended and run by Start(). An exception that
// escapes Execute (or DoTerminate) is caught at the thread's entry and logged
// in red; the thread still marks itself terminated and finished. Free the
// object only once Finished() or after WaitFor(): the destructor waits too,
// but by then the derived parts are already gone.
class TThread {
public:
    // Only suspended creation exists (false throws std::invalid_argument):
    // the virtual Execute must not run before the derived object is built.
    explicit TThread(bool createSuspended = true);
    virtual ~TThread();  // waits for the end (serving synchronous calls)
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    // Waits for the end; on the window thread it keeps serving calls. Returns
    // at once for a thread that was never started.
    void WaitFor();
    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }
    bool Finished() const { return FFinished; }
    HANDLE Handle() const { return FHandle; }
    DWORD ThreadID() const { return FThreadID; }

protected:
    virtual void Execute() = 0;
    // Runs on the thread after Execute (also after an exception escaped it).
    virtual void DoTerminate() {}
    void SetTerminated() { FTerminated = true; }

private:
    static DWORD WINAPI ThreadProc(LPVOID self);
    void ReportException(const char* what);
    HANDLE FHandle = nullptr;
    DWORD FThreadID = 0;
    bool FStarted = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
};
