#include "Classes.h"

#include "uLog.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace {

std::atomic<DWORD> g_MainThreadID{0};
std::atomic<void (*)()> g_WakeMainThread{nullptr};

// Static initialisation runs on the thread that started the program.
struct TMainThreadInit {
    TMainThreadInit() {
        DWORD expected = 0;
        g_MainThreadID.compare_exchange_strong(expected, GetCurrentThreadId());
    }
} g_MainThreadInit;

// One synchronous call waiting for the window thread.
struct TSyncRecord {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
};

struct TSyncQueue {
    std::mutex lock;
    std::condition_variable doneCond;
    std::deque<TSyncRecord*> pending;
    HANDLE event;
    TSyncQueue() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
};

TSyncQueue& Queue() {
    // Never destroyed: a worker may still wait in it while the program ends.
    static TSyncQueue* q = new TSyncQueue;
    return *q;
}

// Taken before any worker exists, so the function-local static is built on
// the main thread.
struct TQueueInit {
    TQueueInit() { Queue(); }
} g_QueueInit;

}  // namespace

DWORD MainThreadID() {
    DWORD id = g_MainThreadID.load();
    if (id == 0) {
        // Asked during static initialisation of another unit (main thread).
        DWORD expected = 0;
        g_MainThreadID.compare_exchange_strong(expected, GetCurrentThreadId());
        id = g_MainThreadID.load();
    }
    return id;
}

void SetMainThreadID(DWORD tid) { g_MainThreadID = tid; }

bool IsMainThread() { return GetCurrentThreadId() == MainThreadID(); }

void SetWakeMainThread(void (*wake)()) { g_WakeMainThread = wake; }

HANDLE SyncEvent() { return Queue().event; }

void Synchronize(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    TSyncQueue& q = Queue();
    TSyncRecord rec{&fn, nullptr, false};
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.pending.push_back(&rec);
        SetEvent(q.event);
    }
    if (auto wake = g_WakeMainThread.load()) wake();
    std::unique_lock<std::mutex> g(q.lock);
    q.doneCond.wait(g, [&] { return rec.done; });
    g.unlock();
    if (rec.error) std::rethrow_exception(rec.error);
}

bool CheckSynchronize(DWORD timeoutMs) {
    if (!IsMainThread()) return false;
    TSyncQueue& q = Queue();
    if (timeoutMs > 0) WaitForSingleObject(q.event, timeoutMs);
    bool ran = false;
    // One record at a time: a call may itself serve calls (a message loop
    // inside a sink operation) without losing the ones queued behind it.
    for (;;) {
        TSyncRecord* rec;
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (q.pending.empty()) {
                ResetEvent(q.event);
                break;
            }
            rec = q.pending.front();
            q.pending.pop_front();
        }
        try {
            (*rec->fn)();
        } catch (...) {
            rec->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> g(q.lock);
            rec->done = true;
        }
        q.doneCond.notify_all();
        ran = true;
    }
    return ran;
}

TThread::TThread(bool createSuspended) {
    // Execute is virtual: the thread may only run once the derived object is
    // complete, so it always starts through Start().
    if (!createSuspended)
        throw std::invalid_argument("TThread: create suspended and call Start()");
    FHandle = CreateThread(nullptr, 0, &TThread::ThreadProc, this, CREATE_SUSPENDED, &FThreadID);
    if (!FHandle) throw std::runtime_error("TThread: CreateThread failed");
}

TThread::~TThread() {
    if (FHandle) {
        if (!FFinished) {
            Terminate();
            if (!FStarted) {
                // Never started: let it run out without calling Execute.
                FStarted = true;
                ResumeThread(FHandle);
            }
            WaitFor();
        }
        CloseHandle(FHandle);
        FHandle = nullptr;
    }
}

void TThread::Start() {
    if (FStarted) throw std::logic_error("TThread: already started");
    FStarted = true;
    ResumeThread(FHandle);
}

void TThread::WaitFor() {
    if (!FHandle || !FStarted) return;  // nothing runs that could end
    if (GetCurrentThreadId() == FThreadID) throw std::logic_error("TThread: WaitFor on itself");
    if (!IsMainThread()) {
        WaitForSingleObject(FHandle, INFINITE);
        return;
    }
    // The window thread keeps serving synchronous calls (the worker may be
    // waiting in one) and sent messages while it waits.
    HANDLE h[2] = {FHandle, SyncEvent()};
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(2, h, FALSE, INFINITE, QS_SENDMESSAGE);
        if (r == WAIT_OBJECT_0) break;
        if (r == WAIT_OBJECT_0 + 1) {
            CheckSynchronize();
        } else if (r == WAIT_OBJECT_0 + 2) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // delivers sent messages
        } else {
            WaitForSingleObject(FHandle, INFINITE);
            break;
        }
    }
    CheckSynchronize();
}

DWORD WINAPI TThread::ThreadProc(LPVOID self) {
    auto* t = static_cast<TThread*>(self);
    try {
        if (!t->FTerminated) t->Execute();
    } catch (const std::exception& e) {
        t->ReportException(e.what());
    } catch (...) {
        t->ReportException("unknown exception");
    }
    try {
        t->DoTerminate();
    } catch (const std::exception& e) {
        t->ReportException(e.what());
    } catch (...) {
        t->ReportException("unknown exception");
    }
    // Marked even after a failure, so a window thread polling the flag ends
    // its wait.
    t->FTerminated = true;
    t->FFinished = true;
    return 0;
}

void TThread::ReportException(const char* what) {
    try {
        FLogR(L"[Thread %d] Unhandled exception: %s", GA(unsigned(FThreadID), std::string(what)));
    } catch (...) {
        // The report must not end the thread's clean-up.
    }
}
