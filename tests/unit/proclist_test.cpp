// Process list, memory reads and symbol texts on a scripted system.
#include <gtest/gtest.h>

#include "RecordingSink.h"
#include "ScriptedTargetOS.h"
#include "UIntList.h"
#include "gClasses.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

std::vector<int64_t> Tids(const TProcess* p) {
    std::vector<int64_t> r;
    for (int32_t i = 0; i < p->Threads->Count(); ++i) r.push_back(p->Threads->Get(i));
    return r;
}

class ProcTest : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        saved64 = g_b64Bit;
        g_b64Bit = true;
    }
    void TearDown() override {
        g_b64Bit = saved64;
        SinkTest::TearDown();
    }
    std::vector<std::wstring> Red() {
        std::vector<std::wstring> r;
        for (auto& l : sink.lines)
            if (l.colour == clLogRed) r.push_back(Body(l.text));
        return r;
    }

    ScriptedTargetOS os;
    ScopedTargetOS scoped{&os};
    bool saved64 = false;
};

// ---------------------------------------------------------------------------
// Process list
// ---------------------------------------------------------------------------

TEST_F(ProcTest, ListsEveryProcessWithItsKindAndThreads) {
    os.pids = {0, 4, 200, 300, 1234, os.selfPid};
    os.openable[200] = {L"C:\\apps\\x32.exe", false};
    os.openable[300] = {L"C:\\apps\\x64.exe", true};
    os.threads = {{200, 21}, {300, 31}, {200, 20}, {999, 1}, {200, 21}};
    os.srvThreads = {{300, 33}, {300, 32}, {200, 22}, {555, 5}, {os.selfPid, 7}};
    TProcList L;
    ASSERT_TRUE(L.GetProcesses());
    ASSERT_EQ(L.Count(), 5);  // never itself

    struct Expect {
        uint32_t pid;
        const wchar_t* name;
        bool b64, access;
        std::vector<int64_t> tids;
    } expect[] = {
        {0, L"Idle", true, false, {}},
        {4, L"System", true, false, {}},
        {200, L"x32.exe", false, true, {20, 21, 22}},  // snapshot threads of its own, then the server's
        {300, L"x64.exe", true, true, {32, 33}},      // only from the server
        {1234, L"<No Access>", true, false, {}},
    };
    for (const Expect& e : expect) {
        TProcess* p = L.GetProcessByPID(e.pid);
        ASSERT_NE(p, nullptr) << e.pid;
        EXPECT_EQ(p->Name, e.name);
        EXPECT_EQ(p->b64, e.b64) << e.pid;
        EXPECT_EQ(p->bAccess, e.access) << e.pid;
        EXPECT_EQ(Tids(p), e.tids) << e.pid;
        EXPECT_EQ(p->Path.empty(), !e.access);
    }
    EXPECT_EQ(L.GetProcessByPID(200)->Path, L"C:\\apps\\x32.exe");
    EXPECT_EQ(L.GetProcessByPID(os.selfPid), nullptr);
    EXPECT_EQ(os.openCount, os.closeCount);
    EXPECT_EQ(os.viewsReleased, 1);
    EXPECT_TRUE(Red().empty());
}

TEST_F(ProcTest, On32BitWindowsNothingCountsAs64Bit) {
    g_b64Bit = false;
    os.pids = {4, 300};
    os.openable[300] = {L"C:\\apps\\x64.exe", true};
    TProcList L;
    ASSERT_TRUE(L.GetProcesses());
    EXPECT_FALSE(L.GetProcessByPID(4)->b64);
    EXPECT_FALSE(L.GetProcessByPID(300)->b64);
}

TEST_F(ProcTest, MoreThan4096ProcessesAreAllListed) {
    for (DWORD i = 1; i <= 5000; ++i) os.pids.push_back(i * 4 + 8);
    TProcList L;
    ASSERT_TRUE(L.GetProcesses());
    EXPECT_EQ(L.Count(), 5000);
    EXPECT_NE(L.GetProcessByPID(5000 * 4 + 8), nullptr);
}

TEST_F(ProcTest, EnumerationFailureEmptiesTheList) {
    os.pids = {4};
    TProcList L;
    ASSERT_TRUE(L.GetProcesses());
    os.enumError = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(L.GetProcesses());
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(Red(), std::vector<std::wstring>{Format(L"Unable to list processes! [%d: %s]",
                                                      GA(5, SysErrorMessage(5)))});
    EXPECT_EQ(os.errorBoxes, 1);
}

TEST_F(ProcTest, ThreadSnapshotFailuresAreLoggedAndTheProcessStays) {
    os.pids = {200};
    os.openable[200] = {L"C:\\apps\\x32.exe", false};
    os.threads = {{200, 21}};
    os.srvThreads = {{200, 22}};
    struct Case {
        DWORD snapErr, firstErr;
        std::wstring line;
    } cases[] = {
        {ERROR_ACCESS_DENIED, 0,
         Format(L"Failure getting Thread Snapshot for PID [%d] -- 0x%.8x (%s)", GA(200, 5, SysErrorMessage(5)))},
        {0, ERROR_NO_MORE_FILES,
         Format(L"Thread32First failed for PID [%d] -- 0x%.8x (%s)", GA(200, 18, SysErrorMessage(18)))},
    };
    for (const Case& c : cases) {
        sink.lines.clear();
        os.threadSnapError = c.snapErr;
        os.threadFirstError = c.firstErr;
        TProcList L;
        ASSERT_TRUE(L.GetProcesses());
        ASSERT_EQ(L.Count(), 1);
        EXPECT_EQ(Tids(L.GetItem(0)), std::vector<int64_t>{22});
        EXPECT_EQ(Red(), std::vector<std::wstring>{c.line});
        EXPECT_EQ(os.openCount, os.closeCount);
    }
    EXPECT_NE(cases[0].line.find(L"0x00000005"), std::wstring::npos);
}

TEST_F(ProcTest, AServerListLongerThanItsViewIsCut) {
    os.pids = {300};
    os.openable[300] = {L"C:\\apps\\x64.exe", true};
    for (uint32_t i = 0; i < 3000; ++i) os.srvThreads.push_back({300, 1000 + i});
    os.srvCountOverride = 100000;
    TProcList L;
    ASSERT_TRUE(L.GetProcesses());
    EXPECT_EQ(L.GetItem(0)->Threads->Count(), 3000);
}

TEST_F(ProcTest, IconsComeFromTheSinkOrAreTheMainIcon) {
    struct IconSink : RecordingSink {
        int added = 0;
        int32_t AddProcessIcon(HICON icon) override {
            ++added;
            return icon ? 42 : -1;
        }
    } icons;
    SetLogSink(&icons);
    const int32_t savedMain = g_IndexMainIcon;
    g_IndexMainIcon = 7;
    os.pids = {200, 300, 1234};
    os.openable[200] = {L"C:\\apps\\icon.exe", false};
    os.openable[300] = {L"C:\\apps\\plain.exe", true};
    os.iconPath = L"C:\\apps\\icon.exe";
    TProcList L;
    ASSERT_TRUE(L.GetProcesses());
    EXPECT_EQ(L.GetProcessByPID(200)->IconIndex, 42);
    EXPECT_EQ(L.GetProcessByPID(300)->IconIndex, 7);
    EXPECT_EQ(L.GetProcessByPID(1234)->IconIndex, 0);  // not opened
    EXPECT_EQ(icons.added, 1);
    g_IndexMainIcon = savedMain;
    SetLogSink(&sink);
}

TEST_F(ProcTest, IsAlive) {
    TProcess p;
    p.PID = 200;
    EXPECT_FALSE(p.IsAlive());
    os.openable[200] = {L"x", false};
    EXPECT_TRUE(p.IsAlive());
    EXPECT_EQ(os.openCount, os.closeCount);
}

// ---------------------------------------------------------------------------
// Reading a 32-bit target
// ---------------------------------------------------------------------------

using R = ScriptedTargetOS::Region;

class ReadTest : public ProcTest {
protected:
    void SetUp() override {
        ProcTest::SetUp();
        proc.PID = 1234;
        proc.Name = L"app.exe";
        os.openable[1234] = {L"C:\\app\\app.exe", false};
        os.regions = {
            R{0x10000, 0x10000, 0x2000, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE},
            R{0x12000, 0x12000, 0x1000, MEM_RESERVE, 0, MEM_PRIVATE},
            // 0x13000 .. 0x14000 free
            R{0x14000, 0x14000, 0x1000, MEM_COMMIT, PAGE_NOACCESS, MEM_PRIVATE},
            R{0x15000, 0x15000, 0x1000, MEM_COMMIT, PAGE_READONLY, MEM_PRIVATE, L"", 0, true},
            R{0x16000, 0x16000, 0x2000, MEM_COMMIT, PAGE_EXECUTE_READ | PAGE_GUARD, MEM_PRIVATE},
            R{0x18000, 0x18000, 0x1000, MEM_COMMIT, PAGE_EXECUTE, MEM_PRIVATE},
            R{0xFFFFE000, 0xFFFFE000, 0x2000, MEM_COMMIT, PAGE_READONLY, MEM_PRIVATE},
        };
    }
    TProcess proc;
};

TEST_F(ReadTest, ReadsEachRegionAndLeavesTheRestZero) {
    const uint64_t from = 0x11800;
    const uint32_t size = 0x16800 - 0x11800;
    uint8_t* buf = static_cast<uint8_t*>(proc.Read(from, size));
    ASSERT_NE(buf, nullptr);
    for (uint64_t a = from; a < from + size; ++a) {
        bool readable = a < 0x12000 || (a >= 0x14000 && a < 0x15000) || a >= 0x16000;
        uint8_t want = readable ? ScriptedTargetOS::ByteAt(a) : 0;
        if (buf[a - from] != want) {
            ADD_FAILURE() << std::hex << "byte at " << a;
            break;
        }
    }
    VirtualFree(buf, 0, MEM_RELEASE);
    // Protection lifted and set back only on the unreadable parts inside the
    // range, to a protection that reads and no more; readable parts keep
    // theirs untouched.
    ASSERT_EQ(os.protectCalls.size(), 4u);
    EXPECT_EQ(os.protectCalls[0].addr, 0x14000u);
    EXPECT_EQ(os.protectCalls[0].size, 0x1000u);
    EXPECT_EQ(os.protectCalls[0].prot, DWORD(PAGE_READONLY));
    EXPECT_EQ(os.protectCalls[1].prot, DWORD(PAGE_NOACCESS));
    EXPECT_EQ(os.protectCalls[2].addr, 0x16000u);
    EXPECT_EQ(os.protectCalls[2].size, 0x800u);
    EXPECT_EQ(os.protectCalls[2].prot, DWORD(PAGE_EXECUTE_READ));
    EXPECT_EQ(os.protectCalls[3].prot, DWORD(PAGE_EXECUTE_READ | PAGE_GUARD));
    // One line for the unreadable region, none for reserved or free ones.
    auto red = Red();
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0].rfind(L"[1234] app.exe :: Error reading 00015000 (00001000)   [", 0), 0u) << red[0];
    EXPECT_NE(red[0].find(L"-- State: 4096, Protect: 2, Type: 131072"), std::wstring::npos) << red[0];
    EXPECT_EQ(os.openCount, os.closeCount);
}

TEST_F(ReadTest, ARangeEndingAt4GBIsReadWhole) {
    uint8_t* buf = static_cast<uint8_t*>(proc.Read(0xFFFFE000, 0x2000));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], ScriptedTargetOS::ByteAt(0xFFFFE000));
    EXPECT_EQ(buf[0x1FFF], ScriptedTargetOS::ByteAt(0xFFFFFFFF));
    VirtualFree(buf, 0, MEM_RELEASE);
    EXPECT_TRUE(Red().empty());
}

TEST_F(ReadTest, FailuresReturnNothing) {
    // The target has ended: its first region query fails.
    os.queryError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(proc.Read(0x10000, 0x100), nullptr);
    auto red = Red();
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0], Format(L"[1234] app.exe :: Unable to query memory at 00010000   [%d: %s]",
                             GA(5, SysErrorMessage(5))));
    os.queryError = 0;

    sink.lines.clear();
    EXPECT_EQ(proc.Read(0x10000, 0), nullptr);
    ASSERT_EQ(Red().size(), 1u);
    EXPECT_EQ(Red()[0].rfind(L"Error allocating 0x00000000 Bytes...[", 0), 0u);

    sink.lines.clear();
    proc.PID = 4321;
    proc.Name = L"gone.exe";
    EXPECT_EQ(proc.Read(0x10000, 0x100), nullptr);
    EXPECT_EQ(proc.ReadDWORD(0x10000), 0xFFFFFFFFu);
    EXPECT_EQ(Red(), (std::vector<std::wstring>(2, Format(L"Error opening [%d] %s for reading [%d: %s]",
                                                          GA(4321, L"gone.exe", 5, SysErrorMessage(5))))));
    EXPECT_EQ(os.openCount, os.closeCount);
}

TEST_F(ReadTest, ReadDWORD) {
    auto le = [](uint64_t a) {
        return uint32_t(ScriptedTargetOS::ByteAt(a)) | uint32_t(ScriptedTargetOS::ByteAt(a + 1)) << 8 |
               uint32_t(ScriptedTargetOS::ByteAt(a + 2)) << 16 | uint32_t(ScriptedTargetOS::ByteAt(a + 3)) << 24;
    };
    EXPECT_EQ(proc.ReadDWORD(0x10010), le(0x10010));
    EXPECT_EQ(proc.ReadDWORD(0x18FFC), le(0x18FFC));      // execute-only, read as it is
    EXPECT_EQ(proc.ReadDWORD(0x17FFE), le(0x17FFE));      // two bytes in each of two committed regions
    EXPECT_EQ(proc.ReadDWORD(0xFFFFFFFC), le(0xFFFFFFFC));  // the last four bytes below 4 GB
    EXPECT_TRUE(Red().empty());
    EXPECT_EQ(proc.ReadDWORD(0x13000), 0xFFFFFFFFu);  // free: no line
    EXPECT_EQ(proc.ReadDWORD(0x12000), 0xFFFFFFFFu);  // reserved: no line
    EXPECT_EQ(proc.ReadDWORD(0x11FFE), 0xFFFFFFFFu);  // half in a reserved region: no line
    EXPECT_TRUE(Red().empty());
    // Two bytes readable, two in the next, unreadable region: nothing.
    EXPECT_EQ(proc.ReadDWORD(0x14FFE), 0xFFFFFFFFu);
    EXPECT_EQ(Red().size(), 1u);
    // The protection change covered only this region's two bytes.
    ASSERT_GE(os.protectCalls.size(), 2u);
    EXPECT_EQ(os.protectCalls[os.protectCalls.size() - 2].addr, 0x14FFEu);
    EXPECT_EQ(os.protectCalls[os.protectCalls.size() - 2].size, 2u);
    EXPECT_EQ(os.openCount, os.closeCount);
}

TEST_F(ReadTest, AFailedProtectionChangeIsLoggedAndTheReadGoesOn) {
    os.protectFails = true;
    EXPECT_EQ(proc.ReadDWORD(0x14000), uint32_t(ScriptedTargetOS::ByteAt(0x14000)) |
                                           uint32_t(ScriptedTargetOS::ByteAt(0x14001)) << 8 |
                                           uint32_t(ScriptedTargetOS::ByteAt(0x14002)) << 16 |
                                           uint32_t(ScriptedTargetOS::ByteAt(0x14003)) << 24);
    auto red = Red();
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0].rfind(L"[1234] app.exe :: Error setting protection on 00014000 (00001000)   [", 0), 0u);
}

// A readable page's protection belongs to the target, which may change it
// at any moment: reads never write it, whatever its kind.
TEST_F(ReadTest, ReadablePagesAreReadWithoutAProtectionChange) {
    for (uint64_t at : {0x10000ull, 0x15000ull, 0x18000ull}) {
        SCOPED_TRACE(at);
        os.protectCalls.clear();
        void* buf = proc.Read(at, 0x1000);
        ASSERT_NE(buf, nullptr);
        VirtualFree(buf, 0, MEM_RELEASE);
        proc.ReadDWORD(at + 0x10);
        EXPECT_TRUE(os.protectCalls.empty());
    }
}

// ---------------------------------------------------------------------------
// Symbol texts without registered images
// ---------------------------------------------------------------------------

TEST(SymbolTexts, FallBackToOffsetsAndAddresses) {
    TProcess p;
    p.PID = 1234;
    p.Name = L"app.exe";
    TModule* m = new TModule;
    m->ModuleName = L"mod.dll";
    m->ModuleBase = 0x400000;
    m->ModuleSize = 0x10000;
    p.ModList->Add(m);
    TModule* hi = new TModule;
    hi->ModuleName = L"hi.dll";
    hi->ModuleBase = 0x7FF812340000LL;
    hi->ModuleSize = 0x10000;
    p.ModList->Add(hi);

    struct Case {
        int64_t addr;
        bool bShort, bToggle, b64;
        const char* want;
    } cases[] = {
        {0x401A2B, false, false, false, "[1234] app.exe->mod.dll+0x1A2B"},
        {0x401A2B, true, false, false, "mod.dll+0x1A2B"},
        {0x400000, true, false, false, "mod.dll+0x0"},
        {0x401A2B, true, true, false, "mod.dll [0x00401A2B]"},
        {0x401A2B, true, true, true, "mod.dll [0x0000000000401A2B]"},
        {0x7FF812341000LL, true, true, false, "hi.dll [0x7FF812341000]"},
        {0x1234, true, false, false, "0x00001234"},
        {0x1234, false, true, true, "[1234] app.exe->0x0000000000001234"},
        {0x410000, true, false, false, "0x00410000"},  // one past the end
    };
    for (const Case& c : cases) EXPECT_EQ(p.GetSymbolForAddress(c.addr, c.bShort, c.bToggle, c.b64), c.want);
    // The internal form names by the target address too.
    EXPECT_EQ(p.GetSymbolForAddressInternal(0x12345678, 0x401000, true, false, false), "mod.dll+0x1000");
    EXPECT_EQ(m->GetSSymbolForVA(0x401000), nullptr);
}

}  // namespace
