// The process and module model against a real 64-bit target, read through
// the real server.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "SymEngine.h"
#include "TargetSupport.h"
#include "TestUtil.h"
#include "UIntList.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uProcessUtils.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// The bytes of the model target's blocks.
uint8_t Pattern(uint64_t i) { return targetsupport::ModelByte(i); }

// Formats v as upper-case hex padded with zeros to the given width: Hex(0x1A, 4) gives "001A" and
// Hex(0x1A, 0) gives "1A". The tests use width 16 for full address texts and width 0 for unpadded
// offsets.
std::string Hex(uint64_t v, int digits) {
    char t[32];
    snprintf(t, sizeof(t), "%0*llX", digits, (unsigned long long)v);
    return t;
}

// Each test gets a freshly started model target and its own server. The test fills proc by hand as
// an accessible 64-bit process, so scans and reads go through the server without first building
// the global process list.
class ModelTarget : public ::testing::Test {
protected:
    void SetUp() override {
        // Versions are read first, because g_b64Bit is only checked once they are known.
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit);
        // Any server still running is ended first, so StartServer launches the one this test logs
        // and talks to.
        KillRunningServer();
        ASSERT_TRUE(target.Start(L"modeltarget", L"")) << target.Output();
        ASSERT_TRUE(StartServer()) << log.Dump();
        // The target's pid and exe path come from the target's own report. The name is the last
        // part of that path.
        proc.PID = target.Pid();
        proc.Path = Widen(target.Get("exe"));
        proc.Name = ExtractFilePart(proc.Path);
        proc.b64 = true;
        proc.bAccess = true;
    }
    void TearDown() override {
        // The server is stopped before the target, which is the reverse of the start order.
        StopServer();
        target.Stop();
    }

    // Runs the free ScanModules function on the fixture's proc and returns its count.
    int32_t ScanModules() { return ::ScanModules(proc); }

    // Collects every entry in proc.ModList whose base equals the given address. Tests can then
    // require exactly one entry, or none at all with an empty result.
    std::vector<TModule*> At(uint64_t base) {
        std::vector<TModule*> r;
        for (TModule* m : *proc.ModList)
            if (uint64_t(m->ModuleBase) == base) r.push_back(m);
        return r;
    }

    // Captures log lines for the test, so messages such as "Unable to" can be counted and dumped
    // when a check fails.
    TLogCapture log;
    TTargetProcess target;
    TProcess proc;
};

TEST_F(ModelTarget, ProcessListHoldsTheTargetWithPathBitnessAndAllItsThreads) {
    // Rebuilds the global process list from scratch. The test's own process is expected to be
    // absent from it.
    ASSERT_TRUE(g_ProcList->GetProcesses());
    TProcess* p = g_ProcList->GetProcessByPID(target.Pid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Lower(p->Path), Lower(proc.Path));
    EXPECT_EQ(p->Name, L"target_modeltarget.exe");
    EXPECT_TRUE(p->b64);
    EXPECT_TRUE(p->bAccess);
    EXPECT_EQ(g_ProcList->GetProcessByPID(GetCurrentProcessId()), nullptr);

    // The thread ids the list holds for the target, as a set, so each id the target reports can be
    // looked up.
    std::set<int64_t> listed;
    for (int32_t i = 0; i < p->Threads->Count(); ++i) listed.insert(p->Threads->Get(i));
    const auto reported = target.List("tids");
    // The target reports at least three threads of its own.
    ASSERT_GE(reported.size(), 3u);
    for (uint64_t tid : reported) EXPECT_TRUE(listed.count(int64_t(tid))) << tid;
    // Checks the reverse direction: every listed thread that can still be opened belongs to the
    // target.
    for (int64_t tid : listed) {
        HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, DWORD(tid));
        if (!h) continue;  // ended meanwhile
        EXPECT_EQ(GetProcessIdOfThread(h), target.Pid()) << tid;
        CloseHandle(h);
    }
    EXPECT_EQ(log.Count(L"Unable to"), 0u) << log.Dump();
    // Empties the global list so that its entries do not carry into later tests.
    g_ProcList->Clear();
}

TEST_F(ModelTarget, ModulesThroughTheServerAreWhatTheTargetReports) {
    ScanModules();
    const auto own = target.Modules();
    ASSERT_FALSE(own.empty());
    // The loader's modules come first, in the target's own order, and entries found by the region
    // walk follow them. The count is therefore at least own.size().
    ASSERT_GE(proc.ModList->Count(), int32_t(own.size()));
    for (size_t i = 0; i < own.size(); ++i) {
        TModule* m = proc.ModList->GetItem(int32_t(i));
        EXPECT_EQ(uint64_t(m->ModuleBase), own[i].first) << i;
        EXPECT_EQ(Lower(m->ModulePath), Lower(own[i].second)) << i;
        EXPECT_EQ(Lower(m->ModuleName), Lower(ExtractFilePart(own[i].second))) << i;
        // Each size comes from a key of the form "modsize.<i>", for example "modsize.0" for the
        // exe.
        EXPECT_EQ(uint64_t(m->ModuleSize), target.U64("modsize." + std::to_string(i))) << i;
        EXPECT_EQ(m->ModState, modLinkedImage);
        // Only the first entry, the exe, is the main module.
        EXPECT_EQ(m->isMainMod, i == 0) << i;
        EXPECT_EQ(m->OwnerProcess, &proc);
    }
    // The rest are the walk's entries, none of them a loader module.
    for (int32_t i = int32_t(own.size()); i < proc.ModList->Count(); ++i)
        EXPECT_NE(proc.ModList->GetItem(i)->ModState, modLinkedImage) << i;
    // Exactly one "Getting Modules" line appears, so the scan ran once.
    EXPECT_EQ(log.Count(L"Getting Modules for [" + std::to_wstring(target.Pid()) + L"] target_modeltarget.exe"), 1u);
}

TEST_F(ModelTarget, MappingsAddTheFileTheExecutableRegionAndTheUnlinkedImage) {
    const int32_t n = ScanModules();
    // At least two entries are expected from the scan.
    EXPECT_GE(n, 2);

    // The target's file view must produce one modFile entry, named after the file it maps.
    auto mapped = At(target.U64("mapped"));
    ASSERT_EQ(mapped.size(), 1u) << log.Dump();
    EXPECT_EQ(mapped[0]->ModState, modFile);
    EXPECT_EQ(Lower(mapped[0]->ModulePath), Lower(Widen(target.Get("mapped_file"))));
    EXPECT_EQ(mapped[0]->ModuleName, ExtractFilePart(mapped[0]->ModulePath));

    auto exec = At(target.U64("exec"));
    ASSERT_EQ(exec.size(), 1u);
    EXPECT_EQ(exec[0]->ModState, modExecutable);
    // The executable region's name is "$exR" followed by its address in lower-case hex, and its
    // size is one page. The guard region next to it gives no entry.
    EXPECT_EQ(exec[0]->ModuleName, Format(L"$exR%x", GA(target.U64("exec"))));
    EXPECT_EQ(exec[0]->ModuleSize, 0x1000);
    EXPECT_TRUE(At(target.U64("exec_guard")).empty());

    // A DLL present in the target's memory but absent from its loader list shows up as
    // modUnlinkedImage. Its path points into the test binaries' folder.
    auto img = At(target.U64("unlinked"));
    ASSERT_EQ(img.size(), 1u);
    EXPECT_EQ(img[0]->ModState, modUnlinkedImage);
    EXPECT_EQ(Lower(img[0]->ModuleName), L"modelfix64.dll");
    EXPECT_EQ(Lower(img[0]->ModulePath), Lower(BinPath(L"modelfix64.dll")));
    EXPECT_EQ(uint64_t(img[0]->ModuleSize), target.U64("unlinked_size"));
    EXPECT_FALSE(img[0]->isMainMod);

    // Wine says Windows 7 but carries a newer map: skipped with one line.
    if (g_dwMajorVersion == 6 && g_dwMinorVersion == 1) {
        // On a system reporting 6.1, exactly one "Windows7 :: " line is expected.
        EXPECT_EQ(log.Count(L"Windows7 :: "), 1u) << log.Dump();
    }
    EXPECT_EQ(log.Count(L"Unable to"), 0u) << log.Dump();
}

TEST_F(ModelTarget, ReadAndReadDWORDAreByteExact) {
    const uint64_t buf = target.U64("buf");
    const uint32_t size = uint32_t(target.U64("buf_size"));
    // Read returns a local buffer, which the test releases with VirtualFree and MEM_RELEASE.
    auto* p = static_cast<uint8_t*>(proc.Read(buf, size));
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(p[i], Pattern(i)) << i;
    VirtualFree(p, 0, MEM_RELEASE);

    // A guard page is read and keeps its guard.
    const uint64_t guard = target.U64("guard");
    // The pattern is indexed by offset from the block's start. Reading 0x20 bytes from guard+0x10
    // must therefore give Pattern(0x10) through Pattern(0x2F).
    p = static_cast<uint8_t*>(proc.Read(guard + 0x10, 0x20));
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 0x20; ++i) ASSERT_EQ(p[i], Pattern(0x10 + i)) << i;
    VirtualFree(p, 0, MEM_RELEASE);
    // After the read, the page must still report PAGE_READWRITE with PAGE_GUARD.
    MEMORY_BASIC_INFORMATION mbi{};
    ASSERT_TRUE(VirtualQueryEx(target.Process(), reinterpret_cast<void*>(guard), &mbi, sizeof(mbi)));
    EXPECT_EQ(mbi.Protect, DWORD(PAGE_READWRITE | PAGE_GUARD));

    // The offsets are the start, the odd offset 0x101, 0xFFE (covering bytes 0xFFE to 0x1001) and
    // the last four bytes of the block.
    for (uint32_t off : {0u, 0x101u, 0xFFEu, size - 4}) {
        // The expected value is assembled little-endian: byte off is the low byte and byte off+3
        // is the high byte.
        uint32_t want = uint32_t(Pattern(off)) | uint32_t(Pattern(off + 1)) << 8 | uint32_t(Pattern(off + 2)) << 16 |
                        uint32_t(Pattern(off + 3)) << 24;
        EXPECT_EQ(proc.ReadDWORD(buf + off), want) << off;
    }
    // A DWORD read from free memory yields 0xFFFFFFFF.
    EXPECT_EQ(proc.ReadDWORD(target.U64("free")), 0xFFFFFFFFu);
    // Two bytes of a committed page, two of a reserved one: nothing.
    const uint64_t edge = target.U64("edge");
    // The last four bytes of the committed page, 0xFFC to 0xFFF, read normally. Starting two bytes
    // later, at 0xFFE, the read runs into the reserved page and also yields 0xFFFFFFFF.
    EXPECT_EQ(proc.ReadDWORD(edge + 0xFFC), uint32_t(Pattern(0xFFC)) | uint32_t(Pattern(0xFFD)) << 8 |
                                                uint32_t(Pattern(0xFFE)) << 16 | uint32_t(Pattern(0xFFF)) << 24);
    EXPECT_EQ(proc.ReadDWORD(edge + 0xFFE), 0xFFFFFFFFu);
    // A range over the page and its reserved neighbour: the page's bytes,
    // then zeros.
    p = static_cast<uint8_t*>(proc.Read(edge + 0xF00, 0x200));
    ASSERT_NE(p, nullptr);
    // With a start at 0xF00, bytes 0 to 0xFF come from 0xF00 to 0xFFF of the page. Bytes 0x100 to
    // 0x1FF fall in the reserved neighbour and must be zero.
    for (uint32_t i = 0; i < 0x200; ++i) ASSERT_EQ(p[i], i < 0x100 ? Pattern(0xF00 + i) : 0) << i;
    VirtualFree(p, 0, MEM_RELEASE);
}

TEST_F(ModelTarget, SymbolTextsNameTargetAddresses) {
    ScanModules();
    TModule* fix = nullptr;
    // Looks for the loader-linked modelfix64.dll. The last match is kept.
    for (TModule* m : *proc.ModList)
        if (m->ModState == modLinkedImage && Lower(m->ModuleName) == L"modelfix64.dll") fix = m;
    ASSERT_NE(fix, nullptr);
    ASSERT_EQ(uint64_t(fix->ModuleBase), target.U64("fix_base"));

    HANDLE hFile = INVALID_HANDLE_VALUE;
    // The DLL file is mapped locally and its symbols are loaded at the view's address. Setting
    // pDisc to the view makes the module's lookups use this mapping.
    void* view = MapLocal(fix->ModulePath, hFile, nullptr);
    ASSERT_NE(view, nullptr) << log.Dump();
    ASSERT_TRUE(kvsym::SymInitialize(GetCurrentProcess(), nullptr, TRUE));
    // SymLoadModule returns a nonzero base when it succeeds.
    ASSERT_NE(kvsym::SymLoadModule(GetCurrentProcess(), hFile, nullptr, "MODELFIX64_X64", DWORD64(uintptr_t(view)), 0),
              0u);
    fix->pDisc = view;

    const int64_t a = int64_t(target.U64("fix_a")), b = int64_t(target.U64("fix_b"));
    // When the second argument is false, the text starts with "[pid] target_modeltarget.exe->".
    const std::string prefix = "[" + std::to_string(target.Pid()) + "] target_modeltarget.exe->";
    EXPECT_EQ(proc.GetSymbolForAddress(a, false, false, true), prefix + "modelfix64.dll!ModelFixA");
    EXPECT_EQ(proc.GetSymbolForAddress(b, true, false, true), "modelfix64.dll!ModelFixB");
    // a+1 still names ModelFixA, the nearest export at or below the address.
    EXPECT_EQ(proc.GetSymbolForAddress(a + 1, true, false, true), "modelfix64.dll!ModelFixA");
    // The headers lie below every export: module and offset, or the address.
    EXPECT_EQ(proc.GetSymbolForAddress(fix->ModuleBase + 0x10, true, false, true), "modelfix64.dll+0x10");
    // With the third argument true, the address appears in brackets as 16 hex digits instead of
    // the module offset.
    EXPECT_EQ(proc.GetSymbolForAddress(fix->ModuleBase + 0x10, true, true, true),
              "modelfix64.dll [0x" + Hex(uint64_t(fix->ModuleBase + 0x10), 16) + "]");
    // A target address is rebased into the local view as view + (a - ModuleBase) before the record
    // is looked up.
    kvsym::TSymbolInfo* rec = fix->GetSSymbolForVA(int64_t(uintptr_t(view)) + (a - fix->ModuleBase));
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->Name, "ModelFixA");
    FreeSymbolRecord(rec);

    // Symbols are unloaded and cleaned up before pDisc is cleared and the view is unmapped.
    kvsym::SymUnloadModule(GetCurrentProcess(), DWORD64(uintptr_t(view)));
    kvsym::SymCleanup(GetCurrentProcess());
    fix->pDisc = nullptr;
    UnmapLocal(view);
    CloseHandle(hFile);
    // Outside a scan: the offset text again.
    EXPECT_EQ(proc.GetSymbolForAddress(a, true, false, true), "modelfix64.dll+0x" + Hex(uint64_t(a - fix->ModuleBase), 0));
}

// The 64-bit build on a real 32-bit target: the 32-bit module snapshot and
// the region walk up to 4 GB, with direct reads.
TEST(Model32From64, A32BitTargetIsListedWalkedAndRead) {
    ASSERT_TRUE(GetVersions());
    ASSERT_TRUE(g_b64Bit);
    wchar_t win[MAX_PATH];
    ASSERT_NE(GetWindowsDirectoryW(win, MAX_PATH), 0u);
    // The SysWOW64 copy of cmd.exe serves as the 32-bit target. The test is skipped when that file
    // is absent.
    const std::wstring cmd = std::wstring(win) + L"\\syswow64\\cmd.exe";
    if (GetFileAttributesW(cmd.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no 32-bit cmd.exe";
    TLogCapture log;
    KillRunningServer();
    ASSERT_TRUE(StartServer()) << log.Dump();
    TChildProcess child;
    // "/k" keeps cmd running after the echo. Waiting for "ready32" ensures the process is up
    // before it is listed.
    ASSERT_TRUE(child.Start(cmd, L"/k echo ready32"));
    ASSERT_TRUE(child.WaitForOutput("ready32", 60000)) << child.Output();
    ASSERT_TRUE(Wow64MemoryReadable(child.Pid())) << kWow64ReadsNote;

    ASSERT_TRUE(g_ProcList->GetProcesses());
    TProcess* p = g_ProcList->GetProcessByPID(child.Pid());
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->b64);
    EXPECT_TRUE(p->bAccess);
    EXPECT_EQ(Lower(p->Name), L"cmd.exe");
    EXPECT_GE(p->Threads->Count(), 1);

    // Wine cannot take a 32-bit module snapshot from a 64-bit process (error
    // 120): the list is then empty after one red line, and the walk finds
    // every image as an unlinked one.
    const int32_t n = ScanModules(*p);
    // snapshot is false only when the log holds the error-120 line for cmd.exe. In that case the
    // walk alone must yield at least three entries.
    const bool snapshot = log.Count(L"Unable to obtain module-list for \"cmd.exe\" [120: ") == 0;
    EXPECT_GE(n, snapshot ? 0 : 3);
    TModule* main = nullptr;
    bool kernel32 = false;
    for (TModule* m : *p->ModList) {
        // Entries of any other state must end at or below 0x100000000, that is 4 GB.
        if (m->ModState == modVirtual || m->ModState == modDiscard) continue;
        EXPECT_LE(uint64_t(m->ModuleBase) + uint64_t(m->ModuleSize), 0x100000000ull) << AnsiText(m->ModuleName);
        // Only entries in the state the chosen path produces are checked further.
        if (m->ModState != (snapshot ? modLinkedImage : modUnlinkedImage)) continue;
        EXPECT_FALSE(m->ModulePath.empty()) << AnsiText(m->ModuleName);
        kernel32 = kernel32 || Lower(m->ModuleName) == L"kernel32.dll";
        // Exactly one main module is allowed.
        if (m->isMainMod) {
            EXPECT_EQ(main, nullptr) << "two main modules";
            main = m;
        }
    }
    EXPECT_TRUE(kernel32) << log.Dump();
    ASSERT_NE(main, nullptr) << log.Dump();
    EXPECT_EQ(Lower(main->ModuleName), L"cmd.exe");
    EXPECT_EQ(Lower(main->ModulePath), Lower(p->Path));
    // One "Unable to" line is expected only when the snapshot failed.
    EXPECT_EQ(log.Count(L"Unable to"), snapshot ? 0u : 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"Error"), 0u) << log.Dump();

    // The image's first bytes as the system reads them.
    uint8_t want[0x200] = {};
    SIZE_T got = 0;
    // The system's own read of the image's first 0x200 bytes is the reference for Read.
    ASSERT_TRUE(ReadProcessMemory(child.Process(), reinterpret_cast<void*>(uintptr_t(main->ModuleBase)), want,
                                  sizeof(want), &got));
    auto* b = static_cast<uint8_t*>(p->Read(uint64_t(main->ModuleBase), sizeof(want)));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(b, want, sizeof(want)), 0);
    EXPECT_EQ(b[0], 'M');
    VirtualFree(b, 0, MEM_RELEASE);
    uint32_t dw;
    std::memcpy(&dw, want + 0x3C, 4);
    // 0x3C is the DOS header field holding the offset of the PE header, so both reads must agree
    // on it.
    EXPECT_EQ(p->ReadDWORD(uint64_t(main->ModuleBase) + 0x3C), dw);

    // Closing cmd's input and waiting up to ten seconds lets it end before the list is cleared and
    // the server is stopped.
    child.CloseStdin();
    child.WaitExit(10000);
    g_ProcList->Clear();
    StopServer();
}

}  // namespace
