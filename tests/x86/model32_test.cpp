// The deliverable's process and module model: a real 32-bit target (a second
// instance of this program) read directly, and a 64-bit target read through
// the server.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "UIntList.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

uint8_t Pattern(uint64_t i) { return uint8_t((i * 7 + 3) & 0xFF); }

std::string Hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "0x%llX", (unsigned long long)v);
    return b;
}

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c < 0x80 ? char(c) : '?');
    return s;
}

// ---------------------------------------------------------------------------
// The 32-bit target: this program started with "--model32-child"
// ---------------------------------------------------------------------------

void Out(const std::string& l) {
    const std::string s = l + "\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), DWORD(s.size()), &n, nullptr);
}

[[noreturn]] void ChildFail(const std::string& what) {
    Out("error=" + what + " " + std::to_string(GetLastError()));
    ExitProcess(3);
}

void* ChildAlloc(size_t size, DWORD prot) {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!p) ChildFail("VirtualAlloc");
    for (size_t i = 0; i < size; ++i) p[i] = Pattern(i);
    DWORD old;
    if (prot != PAGE_READWRITE && !VirtualProtect(p, size, prot, &old)) ChildFail("VirtualProtect");
    return p;
}

DWORD WINAPI ChildIdle(LPVOID) {
    Sleep(INFINITE);
    return 0;
}

[[noreturn]] void RunChild() {
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring sysDir = sys;
    if (!LoadLibraryW((sysDir + L"\\msacm32.dll").c_str())) ChildFail("LoadLibrary");
    // A system image mapped but not loaded.
    HANDLE hf = CreateFileW((sysDir + L"\\dciman32.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE hs = hf == INVALID_HANDLE_VALUE ? nullptr
                                           : CreateFileMappingW(hf, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    void* img = hs ? MapViewOfFile(hs, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!img) ChildFail("image view");
    Out("unlinked=" + Hex(uintptr_t(img)));
    Out("unlinked_file=" + Narrow(sysDir + L"\\dciman32.dll"));

    HMODULE mods[512];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof(mods), &needed)) ChildFail("EnumProcessModules");
    const DWORD n = needed / sizeof(HMODULE);
    Out("modcount=" + std::to_string(n));
    for (DWORD i = 0; i < n && i < 512; ++i) {
        wchar_t path[MAX_PATH];
        DWORD len = GetModuleFileNameW(mods[i], path, MAX_PATH);
        Out("mod." + std::to_string(i) + "=" + Hex(uintptr_t(mods[i])) + "|" + Narrow(std::wstring(path, len)));
    }

    Out("buf=" + Hex(uintptr_t(ChildAlloc(0x3000, PAGE_READWRITE))));
    Out("guard=" + Hex(uintptr_t(ChildAlloc(0x1000, PAGE_READWRITE | PAGE_GUARD))));
    Out("exec=" + Hex(uintptr_t(ChildAlloc(0x1000, PAGE_EXECUTE_READ))));
    Out("exec_guard=" + Hex(uintptr_t(ChildAlloc(0x1000, PAGE_EXECUTE_READ | PAGE_GUARD))));
    auto* edge = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    if (!edge || !VirtualAlloc(edge, 0x1000, MEM_COMMIT, PAGE_READWRITE)) ChildFail("edge");
    for (size_t i = 0; i < 0x1000; ++i) edge[i] = Pattern(i);
    Out("edge=" + Hex(uintptr_t(edge)));

    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    if (!GetTempFileNameW(dir, L"kvx", 0, file)) ChildFail("GetTempFileName");
    HANDLE hd = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    char data[0x2000] = {1};
    DWORD written;
    if (hd == INVALID_HANDLE_VALUE || !WriteFile(hd, data, sizeof(data), &written, nullptr)) ChildFail("file");
    HANDLE hm = CreateFileMappingW(hd, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = hm ? MapViewOfFile(hm, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) ChildFail("MapViewOfFile");
    Out("mapped=" + Hex(uintptr_t(view)));
    Out("mapped_file=" + Narrow(file));

    for (int i = 0; i < 2; ++i)
        if (!CreateThread(nullptr, 0, ChildIdle, nullptr, 0, nullptr)) ChildFail("CreateThread");
    std::string tids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    if (snap != INVALID_HANDLE_VALUE && Thread32First(snap, &te)) {
        do {
            if (te.th32OwnerProcessID == GetCurrentProcessId()) tids += (tids.empty() ? "" : ",") + Hex(te.th32ThreadID);
        } while (Thread32Next(snap, &te));
    }
    Out("tids=" + tids);
    void* f = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    if (!f || !VirtualFree(f, 0, MEM_RELEASE)) ChildFail("free");
    Out("free=" + Hex(uintptr_t(f)));
    Out("ready=1");
    char c[16];
    DWORD got;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), c, sizeof(c), &got, nullptr);
    ExitProcess(0);
}

// Before the test runner starts.
const bool g_Child = [] {
    if (wcsstr(GetCommandLineW(), L"--model32-child")) RunChild();
    return false;
}();

// ---------------------------------------------------------------------------
// The tests
// ---------------------------------------------------------------------------

struct Report {
    std::map<std::string, std::string> kv;
    void Parse(const std::string& out) {
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t eq = line.find('=');
            if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    uint64_t U(const std::string& k) const { return kv.count(k) ? ParseNumber(kv.at(k)) : 0; }
    std::wstring W(const std::string& k) const { return kv.count(k) ? Widen(kv.at(k)) : L""; }
};

// The target names its system DLLs by the folder it sees (system32); the
// mapping walk gives the file's real folder (syswow64), the one a scanner
// with redirection off must open (Wine names its own ntdll either way).
std::wstring SysPath(const std::wstring& path) {
    std::wstring s = Lower(path);
    const std::wstring from = L"\\system32\\", to = L"\\syswow64\\";
    size_t at = s.find(from);
    if (at != std::wstring::npos) s.replace(at, from.size(), to);
    return s;
}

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
    EXPECT_GE(nt, 3);

    // --- modules by snapshot, then the region walk -------------------------
    const int32_t mapped = ScanModules(*p);
    const size_t nOwn = size_t(r.U("modcount"));
    ASSERT_GE(size_t(p->ModList->Count()), nOwn) << log.Dump();
    for (size_t i = 0; i < nOwn; ++i) {
        const std::string v = r.kv["mod." + std::to_string(i)];
        const size_t bar = v.find('|');
        TModule* m = p->ModList->GetItem(int32_t(i));
        EXPECT_EQ(uint64_t(m->ModuleBase), ParseNumber(v.substr(0, bar))) << i;
        EXPECT_EQ(SysPath(m->ModulePath), SysPath(Widen(v.substr(bar + 1)))) << i;
        EXPECT_EQ(m->isMainMod, i == 0);
    }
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
    g_ProcList->Clear();
    StopServer();
}

}  // namespace
