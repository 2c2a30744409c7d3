// The i686 client under WOW64 starts the real server from its own folder and
// reads a 64-bit target through it: modules, memory and a thread context.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "ChildProcess.h"
#include "HookTargetLayout.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"

using namespace hooktarget;

TEST(ClientEndToEnd, TheI686ClientReadsA64BitTargetThroughTheServer) {
    static_assert(sizeof(void*) == 4, "this test is the 32-bit client's");
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    ASSERT_TRUE(wow64) << "the 32-bit client runs under WOW64";
    g_b64Bit = true;

    TLogCapture log;
    KillRunningServer();
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();

    EXPECT_EQ(Lower(ServerExePath()), Lower(BinPath(L"Varnholde.exe")));
    ASSERT_TRUE(StartServer()) << log.Dump();
    EXPECT_EQ(log.Count(L"Successfully connected to x64 Server-Pipe (Handle: "), 1u) << log.Dump();

    // Modules: the 64-bit list, bases above what a 32-bit pointer holds.
    PArrStuModule mods = nullptr;
    const int32_t nMods = QueryModules(target.Pid(), mods);
    const auto own = target.Modules();
    ASSERT_EQ(nMods, int32_t(own.size())) << log.Dump();
    ASSERT_NE(mods, nullptr);
    std::set<std::pair<uint64_t, std::wstring>> got, want;
    for (int32_t i = 0; i < nMods; ++i) {
        EXPECT_EQ(mods[i].dwSize, 1080u);
        got.insert({uint64_t(mods[i].modBaseAddr), Lower(mods[i].szExePath)});
    }
    for (auto& [b, p] : own) want.insert({b, Lower(p)});
    EXPECT_EQ(got, want);
    EXPECT_EQ(uint64_t(mods[0].modBaseAddr), target.U64("exe_base"));
    bool above4G = false;
    for (auto& [b, p] : own) above4G |= b > 0xFFFFFFFFull;
    EXPECT_TRUE(above4G);
    UnmapViewOfFile(mods);

    // Memory: byte-exact above 4 GiB, and a read running into reserved memory.
    void* buf = nullptr;
    ASSERT_EQ(QueryMemoryRead(target.Pid(), int64_t(target.U64("high")), kHighSize, buf), int32_t(kHighSize));
    ASSERT_NE(buf, nullptr);
    for (uint32_t i = 0; i < kHighSize; ++i) ASSERT_EQ(static_cast<uint8_t*>(buf)[i], Pattern(kSeedHigh, i)) << i;
    VirtualFree(buf, 0, MEM_RELEASE);
    ASSERT_EQ(QueryMemoryRead(target.Pid(), int64_t(target.U64("resv") + kPage / 2), kPage, buf), int32_t(kPage / 2));
    ASSERT_NE(buf, nullptr);
    for (uint32_t i = 0; i < kPage; ++i)
        ASSERT_EQ(static_cast<uint8_t*>(buf)[i], i < kPage / 2 ? Pattern(kSeedResv, kPage / 2 + i) : 0) << i;
    VirtualFree(buf, 0, MEM_RELEASE);

    // The layout and the thread list reach the 32-bit side whole.
    PArrMemLayout mem = nullptr;
    const int32_t nMem = QueryMemoryLayout(target.Pid(), mem);
    ASSERT_GT(nMem, 0);
    bool sawHigh = false;
    for (int32_t i = 0; i < nMem; ++i) sawHigh |= mem[i].BaseAddress == target.U64("high");
    EXPECT_TRUE(sawHigh);
    UnmapViewOfFile(mem);
    ASSERT_NO_FATAL_FAILURE(ExpectTargetThreadsListed(target));

    // A thread context with the debug registers the target set.
    ASSERT_NO_FATAL_FAILURE(ExpectTargetDebugRegisters(target));

    const uint32_t srv = ConnectedServerPID();
    EXPECT_NE(srv, 0u);
    EXPECT_TRUE(StopServer());
    EXPECT_EQ(log.Count(L"Stopping Server..."), 1u);
    EXPECT_EQ(log.Count(L"Unable"), 0u) << log.Dump();
    target.Stop();
    KillRunningServer();
}
