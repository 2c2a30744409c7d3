// NT-style module paths and device paths turned into drive-letter paths.
#include <gtest/gtest.h>

#include "RTL.h"
#include "gClasses.h"
#include "uProcessUtils.h"

namespace {

TEST(DecodeModuleName, Table) {
    const std::wstring win = L"C:\\Windows", sys = L"C:\\Windows\\system32";
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\\SystemRoot\\System32\\ntdll.dll", L"C:\\Windows\\System32\\ntdll.dll"},
        {L"\\systemroot\\x.dll", L"C:\\Windows\\x.dll"},
        {L"\\??\\C:\\x\\y.dll", L"C:\\x\\y.dll"},
        {L"system32\\drivers\\x.sys", L"C:\\Windows\\system32\\drivers\\x.sys"},
        {L"System\\x.dll", L"C:\\Windows\\system32\\x.dll"},
        {L"\\WINDOWS\\x.dll", L"C:\\Windows\\x.dll"},
        {L"C:\\tools\\x.dll", L"C:\\tools\\x.dll"},
        {L"x.dll", L"x.dll"},
        {L"\\??", L"\\??"},
        {L"", L""},
        // Only a to z fold: a non-ASCII letter is not a match.
        {L"\\SYSTEMRO\u00D6T\\x.dll", L"\\SYSTEMRO\u00D6T\\x.dll"},
    };
    // Streaming c.in names the failing input in the test output.
    for (const auto& c : cases) EXPECT_EQ(DecodeModuleNameWith(c.in, win, sys), c.out) << c.in;
}

// The input is 12 + 400 = 412 characters, and the result is cut to 259 characters. This holds both
// after a prefix is replaced and for a 300-character input with no prefix at all.
TEST(DecodeModuleName, CutTo259Characters) {
    std::wstring longPath = L"\\SystemRoot\\" + std::wstring(400, L'a');
    const std::wstring r = DecodeModuleNameWith(longPath.c_str(), L"C:\\Windows", L"C:\\Windows\\system32");
    EXPECT_EQ(r.size(), 259u);
    EXPECT_EQ(r.substr(0, 11), L"C:\\Windows\\");
    EXPECT_EQ(DecodeModuleNameWith(std::wstring(300, L'b').c_str(), L"C:\\Windows", L"").size(), 259u);
}

// With an empty Windows directory, or a bare drive "C:", the part after the drive is empty. That
// empty part must not match the start of every rooted path such as \tools. A null input gives an
// empty string.
TEST(DecodeModuleName, EmptyWindowsDirectoryMatchesNothing) {
    EXPECT_EQ(DecodeModuleNameWith(L"\\tools\\x.dll", L"", L""), L"\\tools\\x.dll");
    EXPECT_EQ(DecodeModuleNameWith(L"\\tools\\x.dll", L"C:", L""), L"\\tools\\x.dll");
    EXPECT_EQ(DecodeModuleNameWith(nullptr, L"C:\\Windows", L""), L"");
}

// DecodeModuleName reads the process-wide windir and winsysdir buffers. The ASSERTs stop the test
// if they have not been filled.
TEST(DecodeModuleName, UsesTheSystemDirectories) {
    ASSERT_NE(windir[0], 0);
    ASSERT_NE(winsysdir[0], 0);
    EXPECT_EQ(DecodeModuleName(L"\\SystemRoot\\System32\\ntdll.dll"),
              std::wstring(windir) + L"\\System32\\ntdll.dll");
    EXPECT_EQ(DecodeModuleName(L"System32\\kernel32.dll"), std::wstring(winsysdir) + L"\\kernel32.dll");
}

// The result is only -1, 0 or 1. A string that is a prefix of another sorts first, and only the
// ASCII letters A to Z fold, so ä stays unchanged.
TEST(WideStrings, CompareIgnoringAsciiCase) {
    EXPECT_EQ(strcmpiW(L"Kernel32.DLL", L"KERNEL32.dll"), 0);
    EXPECT_EQ(strcmpiW(L"abc", L"abd"), -1);
    EXPECT_EQ(strcmpiW(L"abd", L"ABC"), 1);
    EXPECT_EQ(strcmpiW(L"ab", L"abc"), -1);
    EXPECT_EQ(upcaseW(L'\u00E4'), L'\u00E4');
}

// Entry F has an empty device name, and no input maps to F:.
TEST(DeviceNameToFilePath, Table) {
    const std::vector<TDriveEntry> drives = {
        {L'C', L"\\Device\\HarddiskVolume1"},
        {L'D', L"\\Device\\CdRom0"},
        {L'E', L"\\Device\\HarddiskVolume10"},
        {L'F', L""},
    };
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\\Device\\HarddiskVolume1\\Windows\\x.dll", L"C:\\Windows\\x.dll"},
        {L"\\device\\harddiskvolume1\\a.dll", L"C:\\a.dll"},
        {L"\\Device\\HarddiskVolume10\\tools\\y.dll", L"E:\\tools\\y.dll"},
        {L"\\Device\\HarddiskVolume1", L"C:"},
        {L"\\Device\\HarddiskVolume100\\z.dll", L""},
        {L"\\Device\\HarddiskVolume2\\z.dll", L""},
        {L"\\Device\\Mup\\server\\share\\z.dll", L""},
        {L"\\??\\C:\\windows\\system32\\kernel32.dll", L"C:\\windows\\system32\\kernel32.dll"},
        {L"\\??\\Z:\\tmp\\k.dll", L"Z:\\tmp\\k.dll"},
        {L"C:\\windows\\x.dll", L"C:\\windows\\x.dll"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceNameToFilePathWith(c.in, drives), c.out) << c.in;
    EXPECT_EQ(DeviceNameToFilePathWith(nullptr, drives), L"");
}

// A one-entry table and the last of three entries both resolve, and an empty table resolves
// nothing.
TEST(DeviceNameToFilePath, OneDriveAndThreeDrives) {
    EXPECT_EQ(DeviceNameToFilePathWith(L"\\Device\\HarddiskVolume2\\x.dll", {{L'C', L"\\Device\\HarddiskVolume2"}}),
              L"C:\\x.dll");
    const std::vector<TDriveEntry> three = {{L'C', L"\\Device\\HarddiskVolume1"},
                                            {L'D', L"\\Device\\HarddiskVolume2"},
                                            {L'E', L"\\Device\\HarddiskVolume3"}};
    EXPECT_EQ(DeviceNameToFilePathWith(L"\\Device\\HarddiskVolume3\\data\\x.dll", three), L"E:\\data\\x.dll");
    EXPECT_EQ(DeviceNameToFilePathWith(L"\\Device\\HarddiskVolume3\\data\\x.dll", {}), L"");
}

// This is the drive source installed by SetDriveTable, with a device name found on no real
// machine.
std::vector<TDriveEntry> ScriptedDrives() { return {{L'Q', L"\\Device\\Scripted7"}}; }

// After SetDriveTable(nullptr) the scripted device is no longer known, so the same path gives an
// empty string.
TEST(DeviceNameToFilePath, InjectedDriveTable) {
    SetDriveTable(&ScriptedDrives);
    EXPECT_EQ(DeviceNameToFilePath(L"\\Device\\Scripted7\\a\\b.dll"), L"Q:\\a\\b.dll");
    SetDriveTable(nullptr);
    EXPECT_EQ(DeviceNameToFilePath(L"\\Device\\Scripted7\\a\\b.dll"), L"");
}

// Scripted redirection switches: a log of the calls.
std::vector<std::string> g_FsCalls;
// This is shared by the three switches below and is checked after each test step.
int g_FsState = 0;  // 0 redirected, 1 off
// This has the signature of Wow64DisableWow64FsRedirection. It hands back the state before the
// call as 0x100 + state, so a later revert can tell 0 from 1.
BOOL WINAPI FsDisable(PVOID* old) {
    g_FsCalls.push_back("disable");
    *old = reinterpret_cast<PVOID>(uintptr_t(0x100 + g_FsState));
    g_FsState = 1;
    return TRUE;
}
// This decodes the value from FsDisable, logs it and restores exactly that state.
BOOL WINAPI FsRevert(PVOID old) {
    g_FsCalls.push_back("revert " + std::to_string(uintptr_t(old) - 0x100));
    g_FsState = int(uintptr_t(old) - 0x100);
    return TRUE;
}
// Any enable sets the state to redirected, whatever the argument.
BOOLEAN WINAPI FsEnable(BOOLEAN on) {
    g_FsCalls.push_back(on ? "enable" : "enable(false)");
    g_FsState = 0;
    return TRUE;
}

class FsRedirection : public ::testing::Test {
protected:
    // Each test starts from an empty log, redirection on, and the three scripted switches
    // installed. TearDown removes them and puts g_b64Bit back.
    void SetUp() override {
        saved = g_b64Bit;
        g_FsCalls.clear();
        g_FsState = 0;
        TFsRedirectionFns f{&FsDisable, &FsRevert, &FsEnable};
        SetFsRedirectionFns(&f);
    }
    void TearDown() override {
        SetFsRedirectionFns(nullptr);
        g_b64Bit = saved;
    }
    bool saved = false;
};

// The saved values unwind innermost first. The first disable saves 0, and the second saves 1
// because redirection is already off. The first false therefore reverts to 1 and the second to 0.
// A false with nothing saved calls the enable function instead.
TEST_F(FsRedirection, NestedCallsRestoreTheEarlierState) {
    g_b64Bit = true;
    EXPECT_TRUE(ChangeFSRedirection(true));   // the module lister
    EXPECT_TRUE(ChangeFSRedirection(true));   // a nested switch-off
    EXPECT_EQ(g_FsState, 1);
    EXPECT_TRUE(ChangeFSRedirection(false));  // the inner one ends: still off
    EXPECT_EQ(g_FsState, 1);
    EXPECT_TRUE(ChangeFSRedirection(false));
    EXPECT_EQ(g_FsState, 0);
    EXPECT_TRUE(ChangeFSRedirection(false));  // unmatched: switched on
    EXPECT_EQ(g_FsCalls, (std::vector<std::string>{"disable", "disable", "revert 1", "revert 0", "enable"}));
}

// When the process is not 64-bit, no switch is called and the result is still true.
TEST_F(FsRedirection, NothingOn32BitWindows) {
    g_b64Bit = false;
    EXPECT_TRUE(ChangeFSRedirection(true));
    EXPECT_TRUE(ChangeFSRedirection(false));
    EXPECT_TRUE(g_FsCalls.empty());
}

// With every function pointer null, nothing is called and both calls still report success.
TEST_F(FsRedirection, MissingFunctionsCallNothing) {
    g_b64Bit = true;
    TFsRedirectionFns none{};
    SetFsRedirectionFns(&none);
    EXPECT_TRUE(ChangeFSRedirection(true));
    EXPECT_TRUE(ChangeFSRedirection(false));
    EXPECT_TRUE(g_FsCalls.empty());
}

}  // namespace

// This is one balanced off/on pair on the calling thread.
DWORD WINAPI SwitchOffAndOn(LPVOID) {
    ChangeFSRedirection(true);
    ChangeFSRedirection(false);
    return 0;
}

// Scan threads switch redirection for themselves and end; the per-thread
// state must not need clean-up at thread exit (that crashes with mingw).
TEST_F(FsRedirection, ThreadsThatSwitchAndEnd) {
    // The threads run one after another, because each is waited for before the next starts, so the
    // shared log is never written concurrently. Each thread logs disable and revert 0, giving 8 ×
    // 2 = 16 entries.
    g_b64Bit = true;
    for (int i = 0; i < 8; ++i) {
        HANDLE h = CreateThread(nullptr, 0, &SwitchOffAndOn, nullptr, 0, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(h);
    }
    EXPECT_EQ(g_FsState, 0);
    EXPECT_EQ(g_FsCalls.size(), 16u);
}
