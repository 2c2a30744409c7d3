/*
 * Checks that log lines, status texts and progress updates requested on worker threads are carried
 * out on the window thread, and that the thread class starts, waits, synchronises and reports
 * errors as the window expects. TestWorker turns a lambda into a thread body. Each test starts a
 * worker, waits for it on the test thread, then reads what the fixture's recording sink captured.
 * Most tests rely on WaitFor serving handed-over calls while it waits, since the test thread is
 * blocked there while the sink records lines on that same thread. The tests outside the fixture
 * name the test thread as the main thread themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "RecordingSink.h"
#include "uTProcList.h"

namespace {

// A worker whose Execute runs the given body.
class TestWorker : public TCoreScanThread {
public:
    // The body receives the worker so that it can make the worker's Q_ calls from inside Execute.
    explicit TestWorker(std::function<void(TestWorker&)> body) : FBody(std::move(body)) {}
    // Waiting here keeps the thread from outliving the locals its body captures by reference.
    // UnstartedThreadNeverRunsExecute expects this wait to return for a worker that was never
    // started, without running the body.
    ~TestWorker() override { WaitFor(); }

protected:
    // Runs on the worker thread once Start is called.
    void Execute() override { FBody(*this); }

private:
    std::function<void(TestWorker&)> FBody;
};

using WorkerTest = SinkTest;

// before reads 0 and after reads 1 inside the same worker body, so the test proves that Q_FLog
// holds the worker until the window thread has written the line.
TEST_F(WorkerTest, LogCallReturnsOnlyAfterWindowThreadWroteTheLine) {
    size_t before = 0, after = 0;
    DWORD workerId = 0;
    TestWorker w([&](TestWorker& self) {
        workerId = GetCurrentThreadId();
        before = sink.LineCount();
        // Kind 2 is expected to give a red, non-bold line; GA packs the arguments for the %d and
        // %s placeholders.
        self.Q_FLog(2, L"Error getting file mappings for [%d] %s", GA(42, L"target.exe"));
        after = sink.LineCount();
    });
    w.Start();
    w.WaitFor();
    EXPECT_TRUE(w.Finished());
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(after, 1u);
    ASSERT_EQ(sink.lines.size(), 1u);
    const RecordedLine& l = sink.lines[0];
    EXPECT_TRUE(HasStamp(l.text));
    // The expected body is the format filled in with 42 and target.exe, compared through Body,
    // while HasStamp checks the stamp separately.
    EXPECT_EQ(Body(l.text), L"Error getting file mappings for [42] target.exe");
    EXPECT_EQ(l.colour, clLogRed);
    EXPECT_FALSE(l.bold);
    // The line was written on the test thread, which was blocked in WaitFor, and not on the
    // worker.
    EXPECT_EQ(l.thread, GetCurrentThreadId());
    EXPECT_NE(l.thread, workerId);
}

TEST_F(WorkerTest, PlainLogProcedureOnAnotherThreadIsHandedOver) {
    size_t after = 0;
    TestWorker w([&](TestWorker&) {
        // FLogG and Slog are free procedures rather than worker members, yet when called off the
        // window thread they are handed over the same way.
        FLogG(L"done %d", GA(1));
        Slog(L"status from worker");
        // Only the FLogG line counts, giving 1, because Slog goes to the status list and not to
        // the lines.
        after = sink.LineCount();
    });
    w.Start();
    w.WaitFor();
    EXPECT_EQ(after, 1u);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].thread, GetCurrentThreadId());
    EXPECT_EQ(sink.lines[0].colour, clLogGreen);
    ASSERT_EQ(sink.status.size(), 1u);
    EXPECT_EQ(sink.statusThreads[0], GetCurrentThreadId());
}

TEST_F(WorkerTest, FLogKindsPickColourOrWriteNothing) {
    struct Case {
        int32_t kind;
        bool writes;
        COLORREF colour;
    };
    // Kinds 1 to 3 pick blue, red and green; 0, 4 and -1 write nothing. In every case returned
    // must still become true, so an unused kind neither raises nor leaves the worker waiting.
    const Case cases[] = {{0, false, 0}, {1, true, clLogBlue}, {2, true, clLogRed},
                          {3, true, clLogGreen}, {4, false, 0}, {-1, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The fixture's sink lives through all cases, so it is emptied before each one.
        sink.lines.clear();
        bool returned = false;
        TestWorker w([&](TestWorker& self) {
            self.Q_FLog(c.kind, L"kind %d", GA(c.kind));
            returned = true;
        });
        w.Start();
        w.WaitFor();
        EXPECT_TRUE(returned);
        ASSERT_EQ(sink.lines.size(), c.writes ? 1u : 0u);
        if (c.writes) {
            EXPECT_EQ(sink.lines[0].colour, c.colour);
        }
    }
}

TEST_F(WorkerTest, StatusBoldAndProgressOperations) {
    TestWorker w([&](TestWorker& self) {
        // Status text goes to the status list, not to the lines.
        self.Q_SLogF(L"[%s] Scanning Patches", GA(L"ntdll.dll"));
        // The bold variant takes no kind and is expected to write black bold text.
        self.Q_FLogBold(L"Getting Modules for [%d] %s", GA(8, L"x.exe"));
        self.Q_SetPgBarMax(250);
        self.Q_SetPgBarIndex(17);
    });
    w.Start();
    w.WaitFor();
    ASSERT_EQ(sink.status.size(), 1u);
    EXPECT_EQ(sink.status[0], L"[ntdll.dll] Scanning Patches");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(Body(sink.lines[0].text), L"Getting Modules for [8] x.exe");
    EXPECT_EQ(sink.lines[0].colour, clLogBlack);
    EXPECT_TRUE(sink.lines[0].bold);
    EXPECT_EQ(sink.progressMax, 250);
    EXPECT_EQ(sink.position, 17);
}

// A burst of status texts and progress positions: with no gap every one is
// shown in order; with a gap longer than the burst at most the first and the
// last are, and the last always stands when the worker has ended.
TEST_F(WorkerTest, StatusAndProgressBurstsShowTheLastValue) {
    constexpr int kBurst = 1000;
    struct Case {
        DWORD gapMs;
        bool every;
    } cases[] = {{0, true}, {3600000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapMs);
        sink.status.clear();
        // A position of -1 matches no index of the burst, so a value left over from the earlier
        // case cannot pass.
        sink.position = -1;
        // SetUpdateGap returns the gap it replaces, which is put back after the worker ends so
        // later tests see the usual gap. 3600000 ms is one hour, far longer than the burst.
        const DWORD old = SetUpdateGap(c.gapMs);
        bool raised = false;
        TestWorker w([&](TestWorker& self) {
            for (int i = 0; i < kBurst; ++i) {
                self.Q_SLogF(L"Probing [0x%.16x]", GA(i));
                self.Q_SetPgBarIndex(i);
            }
            // A format that does not fit still raises in the worker.
            try {
                // A string for %.16x is expected to raise EConvertError in both cases, including
                // when the gap would hold the update back.
                self.Q_SLogF(L"Probing [0x%.16x]", GA(L"x"));
            } catch (const EConvertError&) {
                raised = true;
            }
        });
        w.Start();
        w.WaitFor();
        SetUpdateGap(old);
        EXPECT_TRUE(raised);
        ASSERT_FALSE(sink.status.empty());
        // With kBurst 1000 the last text is the format filled with 999, and the last position is
        // 999, whatever the gap.
        EXPECT_EQ(sink.status.back(), Format(L"Probing [0x%.16x]", GA(kBurst - 1)));
        EXPECT_EQ(sink.position, kBurst - 1);
        if (c.every) {
            ASSERT_EQ(sink.status.size(), size_t(kBurst));
            for (int i = 0; i < kBurst; ++i) EXPECT_EQ(sink.status[size_t(i)], Format(L"Probing [0x%.16x]", GA(i)));
        } else {
            EXPECT_LE(sink.status.size(), 2u);
        }
        for (DWORD t : sink.statusThreads) EXPECT_EQ(t, GetCurrentThreadId());
        // Neither status texts, progress updates nor the failed format add log lines.
        EXPECT_TRUE(sink.lines.empty());
    }
}

TEST_F(WorkerTest, QCallOnWindowThreadWritesAtOnce) {
    TestWorker w([](TestWorker&) {});  // never started
    // Called from the test thread itself, the call writes before it returns, with no WaitFor
    // needed to serve it; a narrow string is accepted for %s.
    w.Q_FLog(1, L"direct %s", GA("call"));
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(Body(sink.lines[0].text), L"direct call");
}

TEST_F(WorkerTest, MismatchRaisesInTheWorkerAndWritesNothing) {
    std::string error;
    bool wrongType = false;
    TestWorker w([&](TestWorker& self) {
        try {
            // %d with a string argument must raise EConvertError, not some other type, and no line
            // is written.
            self.Q_FLog(2, L"%d", GA("not a number"));
        } catch (const EConvertError& e) {
            error = e.what();
        } catch (...) {
            wrongType = true;
        }
    });
    w.Start();
    w.WaitFor();
    EXPECT_FALSE(wrongType);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(WorkerTest, EscapingExceptionIsLoggedRedAndWorkerMarkedTerminated) {
    TestWorker w([](TestWorker&) { throw std::runtime_error("boom in execute"); });
    w.Start();
    // The window's way: poll the flag while serving calls.
    while (!w.Terminated()) CheckSynchronize(15);
    w.WaitFor();
    EXPECT_TRUE(w.Finished());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].colour, clLogRed);
    EXPECT_NE(sink.lines[0].text.find(L"boom in execute"), std::wstring::npos);
    EXPECT_EQ(sink.lines[0].thread, GetCurrentThreadId());
}

TEST_F(WorkerTest, SeveralWorkersLogAtOnce) {
    constexpr int kWorkers = 4, kLines = 25;
    std::vector<std::unique_ptr<TestWorker>> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.push_back(std::make_unique<TestWorker>([i](TestWorker& self) {
            for (int j = 0; j < kLines; ++j) self.Q_FLog(1, L"worker %d line %d", GA(i, j));
        }));
    for (auto& w : workers) w->Start();
    for (auto& w : workers) w->WaitFor();
    // 4 workers times 25 lines gives 100; none may be lost while all four hand over at once.
    ASSERT_EQ(sink.lines.size(), size_t(kWorkers * kLines));
    for (const RecordedLine& l : sink.lines) EXPECT_EQ(l.thread, GetCurrentThreadId());
}

TEST(Thread, SynchronizeRaisesAgainInCaller) {
    // This test has no fixture, so it names the test thread as the main thread itself.
    SetMainThreadID(GetCurrentThreadId());
    std::atomic<bool> caught{false};
    std::atomic<DWORD> ranOn{0};
    TestWorker w([&](TestWorker&) {
        try {
            // The lambda runs on the main thread, and what it throws is raised again in the worker
            // as the same type, where it is caught below.
            Synchronize([&] {
                ranOn = GetCurrentThreadId();
                throw std::logic_error("from window thread");
            });
        } catch (const std::logic_error&) {
            caught = true;
        }
    });
    w.Start();
    w.WaitFor();
    EXPECT_TRUE(caught);
    // ranOn proves that the lambda ran on the test thread, not on the worker.
    EXPECT_EQ(ranOn, GetCurrentThreadId());
}

// Global, so that the captureless lambda given as the wake hook can count calls.
std::atomic<int> g_Wakes{0};

TEST(Thread, WakeHookAndEventSignalPendingCall) {
    SetMainThreadID(GetCurrentThreadId());
    g_Wakes = 0;
    SetWakeMainThread([] { ++g_Wakes; });
    std::atomic<bool> ran{false};
    TestWorker w([&](TestWorker&) { Synchronize([&] { ran = true; }); });
    w.Start();
    // Waits on the event the way a message loop would.
    while (!ran) {
        // The event is expected to be signalled when a call is pending; a failed wait ends the
        // test instead of spinning.
        ASSERT_NE(WaitForSingleObject(SyncEvent(), INFINITE), WAIT_FAILED);
        CheckSynchronize();
    }
    w.WaitFor();
    // The hook is removed so that later tests do not call into it.
    SetWakeMainThread(nullptr);
    EXPECT_GE(g_Wakes.load(), 1);
    // Every call has been served, so CheckSynchronize finds none pending and returns false.
    EXPECT_FALSE(CheckSynchronize());
}

TEST(Thread, UnstartedThreadNeverRunsExecute) {
    std::atomic<bool> ran{false};
    {
        TestWorker w([&](TestWorker&) { ran = true; });
        // A created worker already has a handle before Start and is not finished.
        EXPECT_NE(w.Handle(), nullptr);
        EXPECT_FALSE(w.Finished());
    }
    EXPECT_FALSE(ran);
}

TEST(Thread, CreatingRunningIsRefused) {
    struct Direct : TThread {
        // Constructing TThread with false is refused by throwing std::invalid_argument from the
        // constructor.
        Direct() : TThread(false) {}
        void Execute() override {}
    };
    EXPECT_THROW(Direct d, std::invalid_argument);
}

TEST(Thread, WaitForOffTheWindowThread) {
    SetMainThreadID(GetCurrentThreadId());
    std::atomic<int> inner{0};
    TestWorker outer([&](TestWorker&) {
        // Here WaitFor runs on a worker rather than the window thread, and it must still wait
        // until the inner worker has set 7.
        TestWorker w([&](TestWorker&) { inner = 7; });
        w.Start();
        w.WaitFor();
    });
    outer.Start();
    outer.WaitFor();
    EXPECT_EQ(inner, 7);
}

}  // namespace
