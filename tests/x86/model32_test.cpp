// The deliverable's process and module model: a real 32-bit target (a second
// instance of this program) read directly, and a 64-bit target read through
// the server.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "TestUtil.h"
#include "UIntList.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

using targetsupport::ModelByte;
// The same fill function ChildAlloc hands to AllocFilled, so a byte read back at offset i of a
// filled block should equal Pattern(i).
uint8_t Pattern(uint64_t i) { return ModelByte(i); }

// ---------------------------------------------------------------------------
// The 32-bit target: this program started with "--model32-child"
// ---------------------------------------------------------------------------

void* ChildAlloc(size_t size, DWORD prot) { return targetsupport::AllocFilled(size, prot, ModelByte); }

// Blocks forever so the child keeps two extra live threads; with the main thread that makes the at
// least three ids the parent expects in its process entry.
DWORD WINAPI ChildIdle(LPVOID) {
    Sleep(INFINITE);
    return 0;
}

// Sets the child up in a fixed order, reporting each address as a key=value line, and never
// returns: everything must be reported before ReadyAndWait, and ExitProcess ends it without
// running the test runner.
[[noreturn]] void RunChild() {
    using namespace targetsupport;
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring sysDir = sys;
    // Loaded before ReportModules so it is part of the module list the parent compares entry by
    // entry with its snapshot.
    if (!LoadLibraryW((sysDir + L"\\msacm32.dll").c_str())) Fail("LoadLibrary");
    // A system image mapped but not loaded.
    Report("unlinked", A(MapImage(sysDir + L"\\dciman32.dll")));
    Report("unlinked_file", Narrow(sysDir + L"\\dciman32.dll"));

    ReportModules();

    Report("buf", A(ChildAlloc(0x3000, PAGE_READWRITE)));
    // The parent reads this guarded page and then checks with VirtualQueryEx that PAGE_GUARD is
    // still set, so the read must not consume the guard.
    Report("guard", A(ChildAlloc(0x1000, PAGE_READWRITE | PAGE_GUARD)));
    Report("exec", A(ChildAlloc(0x1000, PAGE_EXECUTE_READ)));
    // The parent expects no module entry at this address, unlike the unguarded executable page
    // above.
    Report("exec_guard", A(ChildAlloc(0x1000, PAGE_EXECUTE_READ | PAGE_GUARD)));
    // Only the first page of the 0x10000 reservation is filled; the parent's DWORD read at
    // edge+0xFFE spans two committed and two reserved bytes and must fail as a whole.
    Report("edge", A(ReserveWithFirstPage(0x10000, 0x1000, ModelByte)));

    std::vector<uint8_t> data(0x2000, 0);
    data[0] = 1;
    // The parent expects exactly one modFile entry at the address reported under the mapped key.
    MapTempFile(L"kvx", data);

    for (int i = 0; i < 2; ++i)
        if (!CreateThread(nullptr, 0, ChildIdle, nullptr, 0, nullptr)) Fail("CreateThread");
    // Called after both idle threads exist so their ids are in the reported tids list.
    ReportThreadIds();
    // A DWORD read here must give 0xFFFFFFFF in the parent.
    Report("free", A(FreeAddress()));
    // The parent waits for the ready= line before parsing, then sends end and closes stdin when
    // its reads are done.
    ReadyAndWait();
    ExitProcess(0);
}

// Before the test runner starts.
const bool g_Child = [] {
    // Runs during static initialisation, before the test runner starts, so the child instance
    // never runs a test.
    if (wcsstr(GetCommandLineW(), L"--model32-child")) RunChild();
    return false;
}();

// ---------------------------------------------------------------------------
// The tests
// ---------------------------------------------------------------------------

struct Report {
    std::map<std::string, std::string> kv;
    // Each line is split at its first '='; a trailing CR from CRLF output is dropped, lines
    // without '=' are ignored and a repeated key keeps its last value. Example: "modcount=5\r"
    // gives kv["modcount"] = "5".
    void Parse(const std::string& out) {
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t eq = line.find('=');
            if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // A missing key gives 0 here and an empty string in W, so a missing report shows up as a
    // failed comparison rather than an exception.
    uint64_t U(const std::string& k) const { return kv.count(k) ? ParseNumber(kv.at(k)) : 0; }
    std::wstring W(const std::string& k) const { return kv.count(k) ? Widen(kv.at(k)) : L""; }
};

// The target names its system DLLs by the folder it sees (system32); the
// mapping walk gives the file's real folder (syswow64), the one a scanner
// with redirection off must open (Wine names its own ntdll either way).
std::wstring SysPath(const std::wstring& path) {
    // Only the first match is replaced. Example: "C:\Windows\System32\msacm32.dll" becomes
    // "c:\windows\syswow64\msacm32.dll"; both sides of each comparison go through this, so either
    // folder name matches.
    std::wstring s = Lower(path);
    const std::wstring from = L"\\system32\\", to = L"\\syswow64\\";
    size_t at = s.find(from);
    if (at != std::wstring::npos) s.replace(at, from.size(), to);
    return s;
}

// Returns every module at that base, so a duplicate entry shows up as a size above one.
std::vector<TModule*> At(TProcess& p, uint64_t base) {
    std::vector<TModule*> r;
    for (TModule* m : *p.ModList)
        if (uint64_t(m->ModuleBase) == base) r.push_back(m);
    return r;
}

TEST(Model32, TheDeliverableListsAndReadsA32BitAndA64BitTarget) {
    static_assert(sizeof(void*) == 4, "this test is the 32-bit scanner's");
    ASSERT_TRUE(GetVersions());
    ASSERT_TRUE(g_b64Bit) << "runs under WOW64";
    TLogCapture log;
    KillRunningServer();
    // The server has to be running before GetProcesses for the 64-bit target later in the test to
    // be read.
    ASSERT_TRUE(StartServer()) << log.Dump();

    TChildProcess child;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(child.Start(self, L"--model32-child"));
    ASSERT_TRUE(child.WaitForOutput("ready=", 600000)) << child.Output();
    Report r;
    r.Parse(child.Output());
    ASSERT_EQ(r.kv.count("error"), 0u) << child.Output();

    // --- process list: kind, path and every thread -------------------------
    ASSERT_TRUE(g_ProcList->GetProcesses());
    TProcess* p = g_ProcList->GetProcessByPID(child.Pid());
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->b64);
    EXPECT_TRUE(p->bAccess);
    EXPECT_EQ(Lower(p->Path), Lower(self));
    std::set<int64_t> listed;
    for (int32_t i = 0; i < p->Threads->Count(); ++i) listed.insert(p->Threads->Get(i));
    std::istringstream tids(r.kv["tids"]);
    std::string t;
    int nt = 0;
    while (std::getline(tids, t, ',')) {
        ++nt;
        EXPECT_TRUE(listed.count(int64_t(ParseNumber(t)))) << t;
    }
    // The main thread plus the two ChildIdle threads.
    EXPECT_GE(nt, 3);

    // --- modules by snapshot, then the region walk -------------------------
    const int32_t mapped = ScanModules(*p);
    const size_t nOwn = size_t(r.U("modcount"));
    ASSERT_GE(size_t(p->ModList->Count()), nOwn) << log.Dump();
    // The snapshot entries come first and in the child's order, with only the first marked as the
    // main module.
    for (size_t i = 0; i < nOwn; ++i) {
        const std::string v = r.kv["mod." + std::to_string(i)];
        const size_t bar = v.find('|');
        TModule* m = p->ModList->GetItem(int32_t(i));
        EXPECT_EQ(uint64_t(m->ModuleBase), ParseNumber(v.substr(0, bar))) << i;
        EXPECT_EQ(SysPath(m->ModulePath), SysPath(Widen(v.substr(bar + 1)))) << i;
        EXPECT_EQ(m->isMainMod, i == 0);
    }
    // The region walk's return must cover at least the file mapping and the unlinked image checked
    // below.
    EXPECT_GE(mapped, 2);
    auto file = At(*p, r.U("mapped"));
    ASSERT_EQ(file.size(), 1u) << log.Dump();
    EXPECT_EQ(file[0]->ModState, modFile);
    EXPECT_EQ(Lower(file[0]->ModulePath), Lower(r.W("mapped_file")));
    auto img = At(*p, r.U("unlinked"));
    ASSERT_EQ(img.size(), 1u);
    EXPECT_EQ(img[0]->ModState, modUnlinkedImage);
    EXPECT_EQ(SysPath(img[0]->ModulePath), SysPath(r.W("unlinked_file")));
    auto exec = At(*p, r.U("exec"));
    ASSERT_EQ(exec.size(), 1u);
    EXPECT_EQ(exec[0]->ModState, modExecutable);
    EXPECT_TRUE(At(*p, r.U("exec_guard")).empty());
    EXPECT_EQ(log.Count(L"Unable to obtain mapped file name"), 0u) << log.Dump();

    // --- direct reads -------------------------------------------------------
    auto* b = static_cast<uint8_t*>(p->Read(r.U("buf"), 0x3000));
    ASSERT_NE(b, nullptr);
    for (uint32_t i = 0; i < 0x3000; ++i) ASSERT_EQ(b[i], Pattern(i)) << i;
    VirtualFree(b, 0, MEM_RELEASE);
    b = static_cast<uint8_t*>(p->Read(r.U("guard"), 0x100));
    ASSERT_NE(b, nullptr);
    for (uint32_t i = 0; i < 0x100; ++i) ASSERT_EQ(b[i], Pattern(i)) << i;
    VirtualFree(b, 0, MEM_RELEASE);
    MEMORY_BASIC_INFORMATION mbi{};
    ASSERT_TRUE(VirtualQueryEx(child.Process(), reinterpret_cast<void*>(uintptr_t(r.U("guard"))), &mbi, sizeof(mbi)));
    EXPECT_EQ(mbi.Protect, DWORD(PAGE_READWRITE | PAGE_GUARD));
    // An unaligned read assembled little-endian from the four pattern bytes at 0x101 to 0x104.
    EXPECT_EQ(p->ReadDWORD(r.U("buf") + 0x101),
              uint32_t(Pattern(0x101)) | uint32_t(Pattern(0x102)) << 8 | uint32_t(Pattern(0x103)) << 16 |
                  uint32_t(Pattern(0x104)) << 24);
    EXPECT_EQ(p->ReadDWORD(r.U("edge") + 0xFFE), 0xFFFFFFFFu);
    EXPECT_EQ(p->ReadDWORD(r.U("free")), 0xFFFFFFFFu);
    child.WriteLine("end");
    child.CloseStdin();
    child.WaitExit(10000);

    // --- a 64-bit target through the server --------------------------------
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    ASSERT_TRUE(g_ProcList->GetProcesses());
    TProcess* t64 = g_ProcList->GetProcessByPID(target.Pid());
    ASSERT_NE(t64, nullptr);
    EXPECT_TRUE(t64->b64);
    // The 64-bit target's modules come through the server; its first entries must match the
    // target's own list in order.
    ScanModules(*t64);
    const auto own = target.Modules();
    ASSERT_GE(size_t(t64->ModList->Count()), own.size());
    for (size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(uint64_t(t64->ModList->GetItem(int32_t(i))->ModuleBase), own[i].first) << i;
        EXPECT_EQ(Lower(t64->ModList->GetItem(int32_t(i))->ModulePath), Lower(own[i].second)) << i;
    }
    auto m64 = At(*t64, target.U64("mapped"));
    ASSERT_EQ(m64.size(), 1u) << log.Dump();
    EXPECT_EQ(m64[0]->ModState, modFile);
    EXPECT_EQ(At(*t64, target.U64("exec")).size(), 1u);
    target.Stop();
    // The process list is cleared before the server stops, the same order TearDown uses.
    g_ProcList->Clear();
    StopServer();
}

}  // namespace
