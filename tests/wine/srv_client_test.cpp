// The server client against the real server and the real 64-bit target: the
// round trips, the restart rules, replies that cannot be trusted, and queries
// from several threads.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Classes.h"
#include "HookTargetLayout.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "uLog.h"
#include "ModuleScan.h"
#include "TargetSupport.h"
#include "uTModList.h"
#include "uTProcList.h"

using namespace hooktarget;

namespace {

std::vector<std::wstring> g_Boxes;
void RecordBox(const std::wstring& text, const std::wstring& caption) { g_Boxes.push_back(caption + L"|" + text); }

std::wstring Hex16(uint64_t v) {
    wchar_t b[32];
    swprintf(b, 32, L"0x%016llX", (unsigned long long)v);
    return b;
}

std::wstring ImageOf(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return L"";
    wchar_t buf[MAX_PATH];
    DWORD len = MAX_PATH;
    const BOOL ok = QueryFullProcessImageNameW(h, 0, buf, &len);
    CloseHandle(h);
    return ok ? std::wstring(buf, len) : L"";
}

bool KillProcess(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool ok = TerminateProcess(h, 9) && WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ok;
}

// Serves the window thread's share of the work until done() holds.
template <class F>
void PumpUntil(F done) {
    while (!done()) CheckSynchronize(10);
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        KillRunningServer();
        g_b64Bit = true;
        g_Boxes.clear();
        SetServerExePath(L"");
        SetServerMessageBox(&RecordBox);
        SetEnvironmentVariableW(L"KV_FAKESRV_MODE", nullptr);
        ASSERT_TRUE(target.Start()) << target.Output();
    }
    void TearDown() override {
        StopServer();
        SetServerExePath(L"");
        SetServerMessageBox(nullptr);
        target.Stop();
        KillRunningServer();
    }

    bool CheckBytes(const void* buf, uint32_t seed, uint64_t offset, uint32_t size, uint32_t readable) {
        auto* b = static_cast<const uint8_t*>(buf);
        for (uint32_t i = 0; i < size; ++i) {
            const uint64_t pos = offset + i;
            if (b[i] != (pos < readable ? Pattern(seed, pos) : 0)) {
                ADD_FAILURE() << "byte " << i;
                return false;
            }
        }
        return true;
    }

    bool ModulesRight() {
        PArrStuModule mods = nullptr;
        const int32_t n = QueryModules(target.Pid(), mods);
        const bool ok = mods && n == int32_t(target.U64("modcount")) && uint64_t(mods[0].modBaseAddr) == target.U64("exe_base");
        if (mods) UnmapViewOfFile(mods);
        return ok;
    }

    TLogCapture log;
    TTargetProcess target;
};

TEST_F(ClientTest, StartsTheServerBesideTheProgramAndReadsTheTarget) {
    EXPECT_EQ(Lower(ServerExePath()), Lower(BinPath(L"Varnholde.exe")));
    ASSERT_TRUE(StartServer()) << log.Dump();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].text.rfind(L"Successfully connected to x64 Server-Pipe (Handle: ", 0), 0u);
    EXPECT_EQ(lines[0].text.size(), std::wstring(L"Successfully connected to x64 Server-Pipe (Handle: 12345678)").size());
    EXPECT_EQ(lines[0].colour, clLogBlue);
    EXPECT_NE(ConnectedServerPID(), 0u);

    // Modules: the target's own list, the exe first.
    PArrStuModule mods = nullptr;
    const int32_t nMods = QueryModules(target.Pid(), mods);
    const auto own = target.Modules();
    ASSERT_EQ(nMods, int32_t(own.size()));
    ASSERT_NE(mods, nullptr);
    std::set<std::pair<uint64_t, std::wstring>> got, want;
    for (int32_t i = 0; i < nMods; ++i) got.insert({uint64_t(mods[i].modBaseAddr), Lower(mods[i].szExePath)});
    for (auto& [b, p] : own) want.insert({b, Lower(p)});
    EXPECT_EQ(got, want);
    EXPECT_EQ(uint64_t(mods[0].modBaseAddr), target.U64("exe_base"));
    UnmapViewOfFile(mods);

    // Layout: ascending, the buffer in it.
    PArrMemLayout mem = nullptr;
    const int32_t nMem = QueryMemoryLayout(target.Pid(), mem);
    ASSERT_GT(nMem, 0);
    ASSERT_NE(mem, nullptr);
    bool sawBuf = false;
    for (int32_t i = 0; i < nMem; ++i) {
        if (i) {
            EXPECT_GE(mem[i].BaseAddress, mem[i - 1].BaseAddress + mem[i - 1].RegionSize);
        }
        sawBuf |= mem[i].BaseAddress == target.U64("buf");
    }
    EXPECT_TRUE(sawBuf);
    UnmapViewOfFile(mem);

    // Threads: the target's are among them.
    ASSERT_NO_FATAL_FAILURE(ExpectTargetThreadsListed(target));

    // Context: the debug registers the target set.
    ASSERT_NO_FATAL_FAILURE(ExpectTargetDebugRegisters(target));
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
}

TEST_F(ClientTest, MemoryReadsGiveWhatCouldBeReadAndZerosForTheRest) {
    ASSERT_TRUE(StartServer());
    struct {
        const char* name;
        const char* key;
        uint32_t seed, readable;
        uint64_t offset;
        uint32_t size;
        int32_t expected;
        bool buffer;
        bool view;  // a copy to keep is the reply's view
    } cases[] = {
        {"whole block", "buf", kSeedBuf, kBufSize, 0, kBufSize, int32_t(kBufSize), true, true},
        {"eight bytes", "buf", kSeedBuf, kBufSize, 0x100, 8, 8, true, true},
        {"above 4 GiB", "high", kSeedHigh, kHighSize, 0x800, kPage, int32_t(kPage), true, true},
        {"into reserved memory", "resv", kSeedResv, kPage, kPage / 2, kPage, int32_t(kPage / 2), true, true},
        {"wholly reserved", "resv", kSeedResv, kPage, 2 * kPage, kPage, 0, false, false},
        {"far into reserved memory", "resv", kSeedResv, kPage, kPage / 2, 3 * kPage, int32_t(kPage / 2), true,
         false},
    };
    // A copy to keep gives the same bytes: the reply's view itself when it
    // holds them all (private to the scanner), else a buffer. Over a lane of
    // this thread's own, the same bytes and lines as over the shared pipe.
    for (const bool viaLane : {false, true})
    for (const bool keep : {false, true})
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (keep ? ", kept" : "") + (viaLane ? ", lane" : ""));
        std::optional<TServerLane> lane;
        if (viaLane) {
            lane.emplace();
            ASSERT_TRUE(lane->Open());
        }
        log.Clear();
        const uint64_t addr = target.U64(c.key) + c.offset;
        void* buf = reinterpret_cast<void*>(1);
        const int32_t n = keep ? QueryMemoryCopy(target.Pid(), int64_t(addr), c.size, buf)
                               : QueryMemoryRead(target.Pid(), int64_t(addr), c.size, buf);
        EXPECT_EQ(n, c.expected);
        ASSERT_EQ(buf != nullptr, c.buffer);
        if (buf) {
            CheckBytes(buf, c.seed, c.offset, c.size, c.readable);
            MEMORY_BASIC_INFORMATION mbi{};
            ASSERT_EQ(VirtualQuery(buf, &mbi, sizeof(mbi)), sizeof(mbi));
            EXPECT_EQ(mbi.Type, DWORD(keep && c.view ? MEM_MAPPED : MEM_PRIVATE));
            if (keep) {
                // Written to at will, as a buffer is.
                static_cast<uint8_t*>(buf)[c.size - 1] = 0xA5;
                FreeMemoryCopy(buf);
                EXPECT_EQ(VirtualQuery(mbi.AllocationBase, &mbi, sizeof(mbi)), sizeof(mbi));
                EXPECT_EQ(mbi.State, DWORD(MEM_FREE));
            } else {
                EXPECT_EQ(mbi.Type, DWORD(MEM_PRIVATE));
                VirtualFree(buf, 0, MEM_RELEASE);
            }
        }
        if (c.expected > 0 && uint32_t(c.expected) != c.size) {
            wchar_t want[200];
            swprintf(want, 200, L"[%u!%ls] Memory read size mismatch? %u != %d", unsigned(target.Pid()),
                     Hex16(addr).c_str(), unsigned(c.size), c.expected);
            ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
            EXPECT_EQ(log.Lines()[0].text, want);
            EXPECT_EQ(log.Lines()[0].colour, clLogRed);
        } else {
            EXPECT_EQ(log.Lines().size(), 0u) << log.Dump();
        }
    }
}

// A thread's query lines held back: shown when asked for, not at all when
// dropped, and at once again when nothing holds them.
TEST_F(ClientTest, HeldQueryLinesAreShownOnlyWhenAskedFor) {
    ASSERT_TRUE(StartServer());
    const std::wstring failed = L"Unable to duplicate shared section handle! [6: " + SysErrorMessage(6) + L"]";
    auto failQuery = [] {
        PContext64 ctx = nullptr;
        EXPECT_EQ(QueryContext(0x7FFFFFF0u, ctx), 0);
    };
    for (const bool show : {true, false}) {
        SCOPED_TRACE(show ? "shown" : "dropped");
        log.Clear();
        {
            TQueryLines lines;
            std::thread([&] {
                const TQueryLinesHeld held(lines);
                failQuery();
            }).join();
            EXPECT_EQ(log.Lines().size(), 0u) << log.Dump();
            if (show) lines.Show();
        }
        const auto shown = log.Lines();
        ASSERT_EQ(shown.size(), show ? 1u : 0u) << log.Dump();
        if (show) {
            EXPECT_EQ(shown[0].text, failed);
            EXPECT_EQ(shown[0].colour, clLogRed);
        }
    }
    log.Clear();
    failQuery();
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
}

TEST_F(ClientTest, AFailedQueryLeavesOneRedLineAndNoHandle) {
    ASSERT_TRUE(StartServer());
    log.Clear();
    PContext64 ctx = reinterpret_cast<PContext64>(1);
    EXPECT_EQ(QueryContext(0x7FFFFFF0u, ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].text, L"Unable to duplicate shared section handle! [6: " + SysErrorMessage(6) + L"]");
    EXPECT_EQ(lines[0].colour, clLogRed);

    // Failed duplications leave no handle of the server process behind, and
    // taken-over sections none of theirs: the lowest free handle value stays
    // free.
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(probe, nullptr);
    CloseHandle(probe);
    for (int i = 0; i < 20; ++i) {
        QueryContext(0x7FFFFFF0u, ctx);
        void* buf = nullptr;
        QueryMemoryRead(target.Pid(), int64_t(target.U64("buf")), 8, buf);
        if (buf) VirtualFree(buf, 0, MEM_RELEASE);
    }
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(again, probe);
    CloseHandle(again);

    // A negative length is refused before anything is sent.
    const TRequest req = MakeRequest(CMD_QUERY_THREADS, 0);
    TResponse resp;
    log.Clear();
    EXPECT_FALSE(SendSrvMessage(&req, -1, &resp, sizeof(resp)));
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

TEST_F(ClientTest, ABusyPipeIsWaitedForNotAnsweredWithASecondServer) {
    SetServerExePath(BinPath(L"target_fakesrv.exe"));
    TChildProcess fake;  // one instance at a time
    ASSERT_TRUE(fake.Start(BinPath(L"target_fakesrv.exe")));
    ASSERT_TRUE(WaitForServerPipe(10000));
    TRawClient holder;
    ASSERT_TRUE(holder.Open());
    std::thread release([&] {
        Sleep(1000);
        holder.Close();
    });
    EXPECT_TRUE(StartServer());
    release.join();
    EXPECT_EQ(log.Count(L"already exists?!"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Successfully connected"), 0u) << log.Dump();
    EXPECT_EQ(ConnectedServerPID(), fake.Pid());
    StopServer();
    fake.Kill();
}

TEST_F(ClientTest, APipeThatStaysBusyIsReportedWithoutStartingAServer) {
    TChildProcess fake;
    ASSERT_TRUE(fake.Start(BinPath(L"target_fakesrv.exe")));
    ASSERT_TRUE(WaitForServerPipe(10000));
    TRawClient holder;
    ASSERT_TRUE(holder.Open());
    log.Clear();
    EXPECT_FALSE(StartServer());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].text, L"Unable to connect to x64 Server-Pipe! [231: " + SysErrorMessage(231) + L"]");
    EXPECT_EQ(lines[0].colour, clLogRed);
    EXPECT_EQ(g_Boxes, std::vector<std::wstring>{L"Error|Unable to connect to x64 Server-Pipe"});
    EXPECT_EQ(ConnectedServerPID(), 0u);
    holder.Close();
    fake.Kill();
}

// A worker's failure lines go through the worker, also when it waits on the
// window thread.
class TContextWorker : public TCoreScanThread {
public:
    int32_t result = -2;
    PContext64 ctx = nullptr;

protected:
    void Execute() override { result = QueryContext(0x7FFFFFF0u, ctx, this); }
};

TEST_F(ClientTest, AWorkersFailureLineGoesThroughTheWorker) {
    ASSERT_TRUE(StartServer());
    log.Clear();
    TContextWorker w;
    w.Start();
    w.WaitFor();
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.ctx, nullptr);
    EXPECT_EQ(log.Count(L"Unable to duplicate shared section handle! [6: "), 1u) << log.Dump();
}

TEST_F(ClientTest, UsesAServerThatIsAlreadyListening) {
    TChildProcess server;
    ASSERT_TRUE(server.Start(BinPath(L"Varnholde.exe")));
    ASSERT_TRUE(server.WaitForOutput("[+] Waiting for client connection...", 20000));
    ASSERT_TRUE(StartServer());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    EXPECT_EQ(lines[0].text, L"Pipe \"\\\\.\\pipe\\{8C40B816-0709-4E35-B0A3-125AEF40CBA9}\" already exists?!");
    EXPECT_FALSE(lines[0].bold);
    EXPECT_EQ(lines[1].text, L"Found named pipe for x64 transactions. Trying to use it...");
    EXPECT_TRUE(lines[1].bold);
    EXPECT_EQ(ConnectedServerPID(), server.Pid());
    EXPECT_TRUE(ModulesRight());

    // Nothing of ours to terminate; closing the pipe ends that server.
    EXPECT_FALSE(StopServer());
    EXPECT_EQ(log.Lines().back().text, L"Stopping Server...");
    DWORD code = 1;
    EXPECT_TRUE(server.WaitExit(10000, &code));
    EXPECT_EQ(code, 0u);
}

TEST_F(ClientTest, AKilledServerIsRestartedOnceAndTheQueryRetried) {
    // A query over the shared pipe; a read over a thread's lane, which hands
    // the read to the shared pipe and its restart rule once the lane broke.
    for (const bool viaLane : {false, true}) {
        SCOPED_TRACE(viaLane ? "lane" : "shared pipe");
        ASSERT_TRUE(StartServer());
        std::optional<TServerLane> lane;
        if (viaLane) {
            lane.emplace();
            ASSERT_TRUE(lane->Open());
        }
        log.Clear();
        const uint32_t first = ConnectedServerPID();
        ASSERT_TRUE(KillProcess(first));
        if (viaLane) {
            void* buf = nullptr;
            EXPECT_EQ(QueryMemoryCopy(target.Pid(), int64_t(target.U64("buf")), kBufSize, buf), int32_t(kBufSize));
            ASSERT_NE(buf, nullptr);
            CheckBytes(buf, kSeedBuf, 0, kBufSize, kBufSize);
            FreeMemoryCopy(buf);
            EXPECT_FALSE(lane->Open());
        } else {
            EXPECT_TRUE(ModulesRight()) << log.Dump();
        }
        EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! ["), 1u) << log.Dump();
        EXPECT_EQ(log.Count(L"Stopping Server..."), 1u);
        EXPECT_EQ(log.Count(L"Successfully connected to x64 Server-Pipe"), 1u);
        EXPECT_NE(ConnectedServerPID(), first);
        EXPECT_NE(ConnectedServerPID(), 0u);
        EXPECT_TRUE(g_Boxes.empty());
        lane.reset();
        StopServer();
    }
}

TEST_F(ClientTest, ALaneIsOpenedOnlyToARunningServerAndSaysNothing) {
    // None running: nothing is opened, and reads take the shared pipe, which
    // starts the server as ever.
    {
        const TServerLane lane;
        EXPECT_FALSE(lane.Open());
        EXPECT_EQ(log.Lines().size(), 0u) << log.Dump();
        void* buf = nullptr;
        EXPECT_EQ(QueryMemoryCopy(target.Pid(), int64_t(target.U64("buf")), 8, buf), 8);
        FreeMemoryCopy(buf);
        EXPECT_EQ(log.Count(L"Successfully connected to x64 Server-Pipe"), 1u) << log.Dump();
    }
    log.Clear();
    const uint32_t pid = ConnectedServerPID();
    {
        const TServerLane lane;
        EXPECT_TRUE(lane.Open());
        void* buf = nullptr;
        EXPECT_EQ(QueryMemoryCopy(target.Pid(), int64_t(target.U64("buf")), 8, buf), 8);
        FreeMemoryCopy(buf);
    }
    EXPECT_EQ(log.Lines().size(), 0u) << log.Dump();
    EXPECT_EQ(ConnectedServerPID(), pid);
}

TEST_F(ClientTest, WithTheServerMissingTheRestartFailureIsLogged) {
    ASSERT_TRUE(StartServer());
    SetServerExePath(BinPath(L"no_such_server.exe"));
    ASSERT_TRUE(KillProcess(ConnectedServerPID()));
    log.Clear();
    PArrStuModule mods = reinterpret_cast<PArrStuModule>(1);
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    EXPECT_EQ(mods, nullptr);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u) << log.Dump();
    EXPECT_EQ(lines[0].text.rfind(L"Unable to complete transaction with pipe! [", 0), 0u);
    EXPECT_EQ(lines[1].text, L"Stopping Server...");
    EXPECT_EQ(lines[2].text, L"Unable to start x64 Server-Process! [2: " + SysErrorMessage(2) + L"]");
    EXPECT_EQ(lines[2].colour, clLogRed);
    EXPECT_EQ(g_Boxes, std::vector<std::wstring>{L"Error|Unable to start x64 Server-Process"});
}

TEST_F(ClientTest, WhenTheRestartedServerFailsTooThereIsNoThirdExchange) {
    ASSERT_TRUE(StartServer());
    SetServerExePath(BinPath(L"target_fakesrv.exe"));  // drops every request
    ASSERT_TRUE(KillProcess(ConnectedServerPID()));
    log.Clear();
    PArrStuModule mods = reinterpret_cast<PArrStuModule>(1);
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    EXPECT_EQ(mods, nullptr);
    EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! ["), 2u) << log.Dump();
    EXPECT_EQ(log.Count(L"Successfully connected to x64 Server-Pipe"), 2u) << log.Dump();
    EXPECT_EQ(log.Count(L"Stopping Server..."), 2u) << log.Dump();
}

TEST_F(ClientTest, RepliesThatCannotBeTrustedAreRefused) {
    SetServerExePath(BinPath(L"target_fakesrv.exe"));

    // SRVPID names another process than the pipe's server.
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"lie");
    ASSERT_TRUE(StartServer());
    log.Clear();
    PArrStuModule mods = reinterpret_cast<PArrStuModule>(1);
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    EXPECT_EQ(mods, nullptr);
    EXPECT_EQ(log.Count(L"Reply from unexpected server process [" + std::to_wstring(GetCurrentProcessId()) + L"]"), 1u)
        << log.Dump();
    EXPECT_EQ(log.Count(L"Unable to complete"), 0u);
    StopServer();

    // A reply longer than the record: drained and refused, no restart.
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"long");
    ASSERT_TRUE(StartServer());
    const uint32_t pid = ConnectedServerPID();
    log.Clear();
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    EXPECT_EQ(mods, nullptr);
    EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! [234: "), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Stopping Server..."), 0u);
    // The pipe is still on a message boundary: the next exchange is whole.
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! [234: "), 2u) << log.Dump();
    EXPECT_EQ(ConnectedServerPID(), pid);
    StopServer();

    // Counts beyond the section: bounded by the view.
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"big");
    ASSERT_TRUE(StartServer());
    log.Clear();
    EXPECT_EQ(QueryModules(target.Pid(), mods), int32_t(0x1000 / sizeof(x64MODULEENTRY32W)));
    ASSERT_NE(mods, nullptr);
    UnmapViewOfFile(mods);
    PArrThreadIDs tids = nullptr;
    EXPECT_EQ(QueryThreads(0, tids), int32_t(0x1000 / sizeof(aThread)));
    ASSERT_NE(tids, nullptr);
    UnmapViewOfFile(tids);
    PContext64 ctx = reinterpret_cast<PContext64>(1);
    EXPECT_EQ(QueryContext(1, ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    void* buf = nullptr;
    EXPECT_EQ(QueryMemoryRead(target.Pid(), 0x10000, 0x3000, buf), int32_t(0x1000));
    ASSERT_NE(buf, nullptr);
    auto* b = static_cast<const uint8_t*>(buf);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[0xFFF], 0xAB);
    EXPECT_EQ(b[0x1000], 0);
    EXPECT_EQ(b[0x2FFF], 0);
    VirtualFree(buf, 0, MEM_RELEASE);
    EXPECT_EQ(log.Count(L"does not fit its section"), 3u) << log.Dump();
    StopServer();

    // A count no section can hold is a failure, not a huge negative number.
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"neg");
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(QueryModules(target.Pid(), mods), -1);
    EXPECT_EQ(mods, nullptr);
    buf = reinterpret_cast<void*>(1);
    EXPECT_EQ(QueryMemoryRead(target.Pid(), 0x10000, 0x1000, buf), -1);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(ClientTest, TwoThreadsQueryingAtOnceGetCorrectData) {
    ASSERT_TRUE(StartServer());
    std::atomic<int> wrong{0}, finished{0};
    const DWORD pid = target.Pid();
    const uint64_t bufAddr = target.U64("buf"), highAddr = target.U64("high"), exeBase = target.U64("exe_base");
    const uint32_t modCount = uint32_t(target.U64("modcount")), drTid = uint32_t(target.U64("dr_tid"));
    auto check = [&](uint64_t addr, uint32_t size, uint32_t seed) {
        void* buf = nullptr;
        const int32_t n = QueryMemoryRead(pid, int64_t(addr), size, buf);
        bool ok = n == int32_t(size) && buf;
        for (uint32_t i = 0; ok && i < size; ++i) ok = static_cast<uint8_t*>(buf)[i] == Pattern(seed, i);
        if (buf) VirtualFree(buf, 0, MEM_RELEASE);
        if (!ok) ++wrong;
    };
    std::thread a([&] {
        for (int i = 0; i < 25; ++i) {
            check(bufAddr, kBufSize, kSeedBuf);
            PArrStuModule mods = nullptr;
            const int32_t n = QueryModules(pid, mods);
            if (n != int32_t(modCount) || !mods || uint64_t(mods[0].modBaseAddr) != exeBase) ++wrong;
            if (mods) UnmapViewOfFile(mods);
        }
        ++finished;
    });
    std::thread b([&] {
        for (int i = 0; i < 25; ++i) {
            check(highAddr, kHighSize, kSeedHigh);
            PContext64 ctx = nullptr;
            if (QueryContext(drTid, ctx) != int32_t(CONTEXT64_SIZE) || !ctx || uint64_t(ctx->Dr7) != kDr7) ++wrong;
            if (ctx) UnmapViewOfFile(ctx);
        }
        ++finished;
    });
    PumpUntil([&] { return finished == 2; });
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0) << log.Dump();
}

TEST_F(ClientTest, TheWindowThreadQueriesWhileAWorkersLineWaitsForIt) {
    ASSERT_TRUE(StartServer());
    log.Clear();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) {
            PContext64 ctx = nullptr;
            QueryContext(0x7FFFFFF0u, ctx);  // fails: a red line for the window thread
        }
        done = true;
    });
    // The worker now waits for this thread to write its line; queries of this
    // thread must not wait for the worker.
    ASSERT_EQ(WaitForSingleObject(SyncEvent(), 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(ModulesRight());
    EXPECT_TRUE(ModulesRight());
    PumpUntil([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(log.Count(L"Unable to duplicate shared section handle!"), 5u) << log.Dump();
}

// A program at another path serving the pipe (started before us) is not our
// server: nothing it says reaches the model, and once it is gone the next
// query starts ours.
TEST_F(ClientTest, ASquatterElsewhereIsRefusedUntilItIsGone) {
    const std::wstring dir = UniqueTempPath(L"squat", L"");
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring squatExe = dir + L"\\Varnholde.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"target_fakesrv.exe").c_str(), squatExe.c_str(), FALSE));
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"forge");
    TChildProcess squatter;
    ASSERT_TRUE(squatter.Start(squatExe));
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", nullptr);
    ASSERT_TRUE(WaitForServerPipe(10000));

    EXPECT_FALSE(StartServer());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    EXPECT_EQ(lines[0].text, L"Pipe \"\\\\.\\pipe\\{8C40B816-0709-4E35-B0A3-125AEF40CBA9}\" already exists?!");
    EXPECT_EQ(lines[1].text.rfind(L"Refusing x64 Server-Pipe of process [" + std::to_wstring(squatter.Pid()) + L"] (", 0),
              0u)
        << log.Dump();
    EXPECT_NE(Lower(lines[1].text).find(Lower(squatExe)), std::wstring::npos) << log.Dump();
    EXPECT_EQ(lines[1].colour, clLogRed);
    EXPECT_EQ(g_Boxes, std::vector<std::wstring>{L"Error|Unable to connect to x64 Server-Pipe"});
    EXPECT_EQ(ConnectedServerPID(), 0u);

    // Every query tries a restart, is refused again and obtains nothing.
    PArrStuModule mods = reinterpret_cast<PArrStuModule>(1);
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    EXPECT_EQ(mods, nullptr);
    void* buf = reinterpret_cast<void*>(1);
    EXPECT_EQ(QueryMemoryRead(target.Pid(), int64_t(target.U64("buf")), 16, buf), 0);
    EXPECT_EQ(buf, nullptr);
    PContext64 ctx = reinterpret_cast<PContext64>(1);
    EXPECT_EQ(QueryContext(uint32_t(target.U64("dr_tid")), ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(log.Count(L"Refusing x64 Server-Pipe of process ["), 4u) << log.Dump();

    // The model's module list of the target: nothing of the squatter's.
    TProcess proc;
    proc.PID = target.Pid();
    proc.Path = Widen(target.Get("exe"));
    proc.Name = L"target_hooktarget.exe";
    proc.b64 = true;
    proc.bAccess = true;
    ScanModules(proc);
    for (TModule* m : *proc.ModList) {
        EXPECT_NE(Lower(m->ModuleName), L"forged.dll");
        EXPECT_NE(uint64_t(m->ModuleBase), 0x10000000u);
    }
    EXPECT_TRUE(squatter.Running());

    // Gone: the next query starts our server and is answered by it.
    squatter.Kill();
    log.Clear();
    EXPECT_TRUE(ModulesRight()) << log.Dump();
    EXPECT_EQ(log.Count(L"Successfully connected to x64 Server-Pipe"), 1u) << log.Dump();
    EXPECT_NE(ConnectedServerPID(), 0u);
    EXPECT_EQ(Lower(ImageOf(ConnectedServerPID())), Lower(BinPath(L"Varnholde.exe")));
    DeleteFileW(squatExe.c_str());
    RemoveDirectoryW(dir.c_str());
}

// A server that takes the request and never answers.
class HungServerTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        hung = CreateEventW(nullptr, TRUE, FALSE, L"kv_fakesrv_hung");
        ResetEvent(hung);
        SetServerExePath(BinPath(L"target_fakesrv.exe"));
        SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"hang");
        SetEnvironmentVariableW(L"KV_FAKESRV_INSTANCES", L"many");
        ASSERT_TRUE(StartServer());
        log.Clear();
    }
    void TearDown() override {
        SetServerExchangeLimit(0);
        SetEnvironmentVariableW(L"KV_FAKESRV_MODE", nullptr);
        SetEnvironmentVariableW(L"KV_FAKESRV_INSTANCES", nullptr);
        CloseHandle(hung);
        ClientTest::TearDown();
    }
    HANDLE hung = nullptr;
};

TEST_F(HungServerTest, TheQueryFailsWithinTheLimitAndTheServerCountsAsDead) {
    const DWORD limit = 2000;
    SetServerExchangeLimit(limit);
    const uint32_t first = ConnectedServerPID();
    const DWORD start = GetTickCount();
    PArrStuModule mods = reinterpret_cast<PArrStuModule>(1);
    EXPECT_EQ(QueryModules(target.Pid(), mods), 0);
    const DWORD spent = GetTickCount() - start;
    EXPECT_EQ(mods, nullptr);
    // Two exchanges (the restart rule), each ended at the limit, and two
    // server starts of about a second and a half.
    EXPECT_GE(spent, 2 * limit - 100);
    EXPECT_LT(spent, 2 * limit + 8000);
    EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! [258: " + SysErrorMessage(258) + L"]"), 2u)
        << log.Dump();
    EXPECT_EQ(log.Count(L"Stopping Server..."), 2u) << log.Dump();
    EXPECT_NE(ConnectedServerPID(), first);
}

TEST_F(HungServerTest, AStopDoesNotWaitBehindAStuckExchange) {
    // A query over the shared pipe, and a read over a worker's own lane,
    // which holds no lock a stop would wait for.
    for (const bool viaLane : {false, true}) {
        SCOPED_TRACE(viaLane ? "lane" : "shared pipe");
        if (viaLane) {
            ResetEvent(hung);
            ASSERT_TRUE(StartServer());
            log.Clear();
        }
        // The default limit: far longer than any of the waits below.
        std::atomic<int32_t> result{-2};
        std::atomic<bool> done{false}, laneOpen{false};
        std::thread worker([&] {
            std::optional<TServerLane> lane;
            if (viaLane) {
                lane.emplace();
                laneOpen = lane->Open();
                void* buf = nullptr;
                result = QueryMemoryRead(target.Pid(), int64_t(target.U64("buf")), 0x1000, buf);
                if (buf) VirtualFree(buf, 0, MEM_RELEASE);
            } else {
                PArrStuModule mods = nullptr;
                result = QueryModules(target.Pid(), mods);
            }
            done = true;
        });
        ASSERT_EQ(WaitForSingleObject(hung, 20000), WAIT_OBJECT_0);
        const DWORD start = GetTickCount();
        StopServer();
        const DWORD stopSpent = GetTickCount() - start;
        PumpUntil([&] { return done.load(); });
        worker.join();
        EXPECT_EQ(laneOpen.load(), viaLane);
        EXPECT_LT(stopSpent, 5000u);
        EXPECT_LT(GetTickCount() - start, 5000u);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! [995: "), 1u) << log.Dump();
        // No restart behind the stop's back.
        EXPECT_EQ(log.Count(L"Successfully connected"), 0u) << log.Dump();
        EXPECT_EQ(ConnectedServerPID(), 0u);
    }
}

// A read stuck on a worker's lane holds neither the shared pipe nor its lock:
// another thread's query is answered meanwhile.
TEST_F(HungServerTest, AReadStuckOnALaneHoldsNoQueryOfTheSharedPipeUp) {
    std::atomic<bool> done{false}, laneOpen{false};
    std::thread worker([&] {
        const TServerLane lane;
        laneOpen = lane.Open();
        void* buf = nullptr;
        QueryMemoryRead(target.Pid(), int64_t(target.U64("buf")), 0x1000, buf);
        if (buf) VirtualFree(buf, 0, MEM_RELEASE);
        done = true;
    });
    ASSERT_EQ(WaitForSingleObject(hung, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(laneOpen.load());
    // The stand-in answers thread queries with an empty list.
    PArrThreadIDs tids = reinterpret_cast<PArrThreadIDs>(1);
    EXPECT_EQ(QueryThreads(target.Pid(), tids), 0);
    EXPECT_EQ(tids, nullptr);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(log.Lines().size(), 0u) << log.Dump();
    StopServer();
    PumpUntil([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(log.Count(L"Unable to complete transaction with pipe! [995: "), 1u) << log.Dump();
}

// Another scanner: this test program run again as a child, with its own
// client unit, starting the server at the same moment as this one.
TEST(SecondScanner, DISABLED_Run) {
    wchar_t pidText[32] = {};
    if (!GetEnvironmentVariableW(L"KV_SECOND_SCANNER_TARGET", pidText, 32)) GTEST_SKIP();
    g_b64Bit = true;
    TLogCapture log;
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"kv_second_scanner_go");
    ASSERT_NE(go, nullptr);
    printf("waiting=1\n");
    fflush(stdout);
    ASSERT_EQ(WaitForSingleObject(go, 60000), WAIT_OBJECT_0);
    CloseHandle(go);
    const bool started = StartServer();
    PArrStuModule mods = nullptr;
    const int32_t n = QueryModules(uint32_t(_wtoi(pidText)), mods);
    if (mods) UnmapViewOfFile(mods);
    printf("started=%d server=%u modules=%d\n", int(started), unsigned(ConnectedServerPID()), int(n));
    printf("%ls\n", log.Dump().c_str());
    fflush(stdout);
    char line[16];
    fgets(line, sizeof(line), stdin);
    StopServer();
}

std::vector<DWORD> ServerProcesses() {
    std::vector<DWORD> r;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe))
        if (_wcsicmp(pe.szExeFile, L"Varnholde.exe") == 0) r.push_back(pe.th32ProcessID);
    CloseHandle(snap);
    return r;
}

TEST_F(ClientTest, TwoScannersStartedTogetherShareOneServer) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"kv_second_scanner_go");
    ResetEvent(go);
    SetEnvironmentVariableW(L"KV_SECOND_SCANNER_TARGET", std::to_wstring(target.Pid()).c_str());
    TChildProcess other;
    ASSERT_TRUE(other.Start(BinPath(L"srv_client_test.exe"),
                            L"--gtest_filter=SecondScanner.DISABLED_Run --gtest_also_run_disabled_tests"));
    SetEnvironmentVariableW(L"KV_SECOND_SCANNER_TARGET", nullptr);
    ASSERT_TRUE(other.WaitForOutput("waiting=1", 60000)) << other.Output();
    SetEvent(go);
    ASSERT_TRUE(StartServer()) << log.Dump();
    EXPECT_TRUE(ModulesRight()) << log.Dump();
    ASSERT_TRUE(other.WaitForOutput(" modules=", 60000)) << other.Output();
    const std::string out = NoCR(other.Poll());
    const std::string want = "started=1 server=" + std::to_string(ConnectedServerPID()) +
                             " modules=" + std::to_string(target.U64("modcount"));
    EXPECT_NE(out.find(want), std::string::npos) << out << "\n--- want ---\n" << want;
    // The server one of the two started for nothing has ended.
    EXPECT_EQ(ServerProcesses(), std::vector<DWORD>{ConnectedServerPID()});
    EXPECT_TRUE(g_Boxes.empty());

    // The other scanner leaves; this one is still answered.
    other.WriteLine("bye");
    EXPECT_TRUE(other.WaitExit(30000));
    EXPECT_TRUE(ModulesRight()) << log.Dump();
    CloseHandle(go);
}

TEST_F(ClientTest, On32BitWindowsNothingIsAsked) {
    g_b64Bit = false;
    PArrThreadIDs tids = reinterpret_cast<PArrThreadIDs>(1);
    EXPECT_EQ(QueryThreads(0, tids), 0);
    EXPECT_EQ(tids, nullptr);
    void* buf = reinterpret_cast<void*>(1);
    EXPECT_EQ(QueryMemoryRead(target.Pid(), int64_t(target.U64("buf")), 8, buf), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    EXPECT_EQ(ConnectedServerPID(), 0u);
}

}  // namespace
