// The model's walks over a target release every handle and server view they
// took, and switch file-system redirection back on, also when an exception
// passes through them.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "RecordingSink.h"
#include "ScriptedTargetOS.h"
#include "gClasses.h"
#include "uProcessUtils.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

// Throws from the named call once it has answered `after` times.
class ThrowingOS : public ScriptedTargetOS {
public:
    std::string throwIn;
    int after = 0;

    BOOL Module32NextW(HANDLE s, MODULEENTRY32W* me) override {
        Hit("Module32NextW");
        return ScriptedTargetOS::Module32NextW(s, me);
    }
    BOOL Thread32Next(HANDLE s, THREADENTRY32* te) override {
        Hit("Thread32Next");
        return ScriptedTargetOS::Thread32Next(s, te);
    }
    SIZE_T VirtualQueryEx(HANDLE h, uint64_t a, MEMORY_BASIC_INFORMATION* mbi, SIZE_T len) override {
        Hit("VirtualQueryEx");
        return ScriptedTargetOS::VirtualQueryEx(h, a, mbi, len);
    }
    LONG NtReadVirtualMemory(HANDLE h, uint64_t a, void* buf, SIZE_T size, SIZE_T* done) override {
        Hit("NtReadVirtualMemory");
        return ScriptedTargetOS::NtReadVirtualMemory(h, a, buf, size, done);
    }
    size_t ViewCapacity(const void* v, size_t recSize) override {
        Hit("ViewCapacity");
        return ScriptedTargetOS::ViewCapacity(v, recSize);
    }

private:
    void Hit(const char* name) {
        if (throwIn == name && after-- <= 0) throw Boom();
    }
};

// Scripted redirection switches: 0 redirected, 1 off.
int g_FsState = 0;
BOOL WINAPI FsDisable(PVOID* old) {
    *old = reinterpret_cast<PVOID>(uintptr_t(0x100 + g_FsState));
    g_FsState = 1;
    return TRUE;
}
BOOL WINAPI FsRevert(PVOID old) {
    g_FsState = int(uintptr_t(old) - 0x100);
    return TRUE;
}
BOOLEAN WINAPI FsEnable(BOOLEAN) {
    g_FsState = 0;
    return TRUE;
}

class WalkGuards : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        saved64 = g_b64Bit;
        g_b64Bit = true;
        g_FsState = 0;
        TFsRedirectionFns f{&FsDisable, &FsRevert, &FsEnable};
        SetFsRedirectionFns(&f);
        proc.PID = 1234;
        proc.Name = L"app.exe";
        proc.Path = L"C:\\app\\app.exe";
        proc.bAccess = true;
    }
    void TearDown() override {
        SetFsRedirectionFns(nullptr);
        g_b64Bit = saved64;
        SinkTest::TearDown();
    }

    ThrowingOS os;
    ScopedTargetOS scoped{&os};
    TProcess proc;
    bool saved64 = false;
};

using R = ScriptedTargetOS::Region;

TEST_F(WalkGuards, AnExceptionLeavesNoHandleViewOrRedirectionBehind) {
    struct Case {
        const char* what;
        const char* throwIn;
        int after;
        std::function<void(ThrowingOS&, TProcess&)> setUp;
        std::function<void(TProcess&)> walk;
        int views;  // server views the walk took
    } cases[] = {
        {"module snapshot of a 32-bit target", "Module32NextW", 1,
         [](ThrowingOS& os, TProcess&) {
             os.modules = {ModEntry(L"app.exe", L"C:\\app\\app.exe", 0x400000, 0x5000),
                           ModEntry(L"a.dll", L"C:\\app\\a.dll", 0x10000000, 0x5000),
                           ModEntry(L"b.dll", L"C:\\app\\b.dll", 0x20000000, 0x5000)};
         },
         [](TProcess& p) { p.ModList->GetModules(&p, nullptr); }, 0},
        {"server module list of a 64-bit target", "ViewCapacity", 0,
         [](ThrowingOS& os, TProcess& p) {
             p.b64 = true;
             x64MODULEENTRY32W r{};
             r.dwSize = sizeof(r);
             os.srvModules = {r};
         },
         [](TProcess& p) { p.ModList->GetModules(&p, nullptr); }, 1},
        {"mapping walk of a 32-bit target", "VirtualQueryEx", 1,
         [](ThrowingOS& os, TProcess&) {
             os.openable[1234] = {L"C:\\app\\app.exe", false};
             os.regions = {R{0x10000, 0x10000, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READ, MEM_PRIVATE},
                           R{0x20000, 0x20000, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READ, MEM_PRIVATE}};
         },
         [](TProcess& p) { p.ModList->GetMappings(&p, nullptr); }, 0},
        {"server memory layout of a 64-bit target", "ViewCapacity", 0,
         [](ThrowingOS& os, TProcess& p) {
             p.b64 = true;
             os.srvLayout.resize(2);
         },
         [](TProcess& p) { p.ModList->GetMappings(&p, nullptr); }, 1},
        {"process list: a thread snapshot", "Thread32Next", 1,
         [](ThrowingOS& os, TProcess&) {
             os.pids = {1234};
             os.openable[1234] = {L"C:\\app\\app.exe", false};
             os.threads = {{1234, 1}, {1234, 2}, {1234, 3}};
         },
         [](TProcess&) {
             TProcList L;
             L.GetProcesses();
         },
         0},
        {"process list: the server's threads", "ViewCapacity", 0,
         [](ThrowingOS& os, TProcess&) { os.srvThreads = {{1234, 1}}; },
         [](TProcess&) {
             TProcList L;
             L.GetProcesses();
         },
         1},
        {"memory read", "NtReadVirtualMemory", 0,
         [](ThrowingOS& os, TProcess&) {
             os.openable[1234] = {L"C:\\app\\app.exe", false};
             os.regions = {R{0x10000, 0x10000, 0x2000, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE}};
         },
         [](TProcess& p) { p.Read(0x10000, 0x2000); }, 0},
        {"double-word read", "NtReadVirtualMemory", 0,
         [](ThrowingOS& os, TProcess&) {
             os.openable[1234] = {L"C:\\app\\app.exe", false};
             os.regions = {R{0x10000, 0x10000, 0x2000, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE}};
         },
         [](TProcess& p) { p.ReadDWORD(0x10000); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        os = ThrowingOS();
        TProcess p;
        p.PID = proc.PID;
        p.Name = proc.Name;
        p.Path = proc.Path;
        p.bAccess = true;
        c.setUp(os, p);
        os.throwIn = c.throwIn;
        os.after = c.after;
        EXPECT_THROW(c.walk(p), Boom);
        EXPECT_LT(os.after, 0);  // it did throw where the case says
        EXPECT_GT(os.openCount + c.views, 0);
        EXPECT_EQ(os.closeCount, os.openCount);
        EXPECT_EQ(os.viewsReleased, c.views);
        EXPECT_EQ(g_FsState, 0);
    }
    // Redirection switched back by the walk, not by an unmatched switch-on:
    // a new switch-off still nests as before.
    ChangeFSRedirection(true);
    EXPECT_EQ(g_FsState, 1);
    ChangeFSRedirection(false);
    EXPECT_EQ(g_FsState, 0);
}

}  // namespace
