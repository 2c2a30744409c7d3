// System facts, privileges, process paths, device paths and icons on the
// real system.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include "../unit/RecordingSink.h"
#include "TestUtil.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uProcessUtils.h"

namespace {

std::wstring OwnPath() {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return buf;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }

class SystemFacts : public SinkTest {};

TEST_F(SystemFacts, VersionsOfThisSystem) {
    ASSERT_TRUE(GetVersions());
    EXPECT_TRUE(g_b64Bit);  // a 64-bit program runs on 64-bit Windows
    EXPECT_GE(g_ProcCoresHT, 1u);
    EXPECT_GE(g_ProcCores, 1u);
    EXPECT_LE(g_ProcCores, g_ProcCoresHT);
    EXPECT_EQ(g_dwMajorVersion, g_dwVersion & 0xFF);
    EXPECT_EQ(g_dwMinorVersion, (g_dwVersion >> 8) & 0xFF);
    // What the system itself reports.
    OSVERSIONINFOW vi;
    ASSERT_TRUE(SystemVersion(vi));
    EXPECT_EQ(g_dwMajorVersion, vi.dwMajorVersion);
    EXPECT_EQ(g_dwMinorVersion, vi.dwMinorVersion);
    EXPECT_EQ(g_dwVersion >> 16, vi.dwBuildNumber & 0xFFFF);
    EXPECT_EQ(g_sVersionString, BuildVersionString(vi.dwMajorVersion, vi.dwMinorVersion, g_ProcCores, g_ProcCoresHT,
                                                   PROCESSOR_ARCHITECTURE_AMD64));
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(SystemFacts, SixtyFourBitProcesses) {
    EXPECT_TRUE(Is64BitProcess(GetCurrentProcess()));
    EXPECT_FALSE(Is64BitProcess(nullptr));  // the query fails: not 64-bit, silently
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(SystemFacts, Privileges) {
    EXPECT_TRUE(NTSetPrivilege(L"SeDebugPrivilege", true));
    EXPECT_TRUE(NTSetPrivilege(L"SeDebugPrivilege", false));
    EXPECT_TRUE(NTSetPrivilege(L"SeDebugPrivilege", true));
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_FALSE(NTSetPrivilege(L"SeNoSuchPrivilegeH3", true));  // unknown name: no adjustment, no line
    EXPECT_TRUE(sink.lines.empty());
}

TEST(ProcessPath, EachWayOfFindingIt) {
    const std::wstring own = OwnPath();
    EXPECT_TRUE(SamePath(GetProcessPathByHandle(GetCurrentProcess()), own));
    TProcessPathFns all = BindProcessPathFns();
    ASSERT_NE(all.GetProcessImageFileNameW, nullptr);
    ASSERT_NE(all.GetModuleFileNameExW, nullptr);

    TProcessPathFns noFull = all;
    noFull.QueryFullProcessImageNameW = nullptr;  // as on systems before Vista
    EXPECT_TRUE(SamePath(GetProcessPathByHandleWith(GetCurrentProcess(), noFull), own));

    TProcessPathFns onlyModule{};
    onlyModule.GetModuleFileNameExW = all.GetModuleFileNameExW;
    EXPECT_TRUE(SamePath(GetProcessPathByHandleWith(GetCurrentProcess(), onlyModule), own));

    // A device path that no drive converts falls through to the next way.
    TProcessPathFns unconvertible = onlyModule;
    unconvertible.GetProcessImageFileNameW = [](HANDLE, LPWSTR buf, DWORD) -> DWORD {
        lstrcpyW(buf, L"\\Device\\NoSuchVolume77\\x.exe");
        return 28;
    };
    EXPECT_TRUE(SamePath(GetProcessPathByHandleWith(GetCurrentProcess(), unconvertible), own));

    EXPECT_EQ(GetProcessPathByHandleWith(GetCurrentProcess(), TProcessPathFns{}), L"");
    EXPECT_EQ(GetProcessPathByHandle(nullptr), L"");
}

TEST(ProcessPath, AnotherProcess) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring exe = BinPath(L"target_modeltarget.exe");
    if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no target program";
    std::wstring cmd = L"\"" + exe + L"\"";
    ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                               &si, &pi));
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(SamePath(GetProcessPathByHandle(h), exe));
    EXPECT_TRUE(Is64BitProcess(h));
    CloseHandle(h);
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(DevicePaths, SystemDrives) {
    const auto drives = SystemDriveTable();
    ASSERT_FALSE(drives.empty());
    for (const auto& d : drives) {
        const std::wstring dev = d.Target + L"\\dir\\file.dll";
        const std::wstring path = DeviceNameToFilePath(dev.c_str());
        // Two letters may name one device; the first listed answers.
        ASSERT_EQ(path.size(), 2 + std::wstring(L"\\dir\\file.dll").size()) << dev;
        EXPECT_EQ(path.substr(1), L":\\dir\\file.dll");
    }
    // The form Wine reports for mapped files.
    EXPECT_EQ(DeviceNameToFilePath(L"\\??\\C:\\windows\\system32\\kernel32.dll"), L"C:\\windows\\system32\\kernel32.dll");
    EXPECT_EQ(DeviceNameToFilePath(L"\\Device\\NoSuchVolume77\\x.dll"), L"");
    // A real image path in device form comes back as the drive path.
    wchar_t dev[MAX_PATH * 2];
    ASSERT_GT(GetProcessImageFileNameW(GetCurrentProcess(), dev, MAX_PATH * 2), 0u);
    EXPECT_TRUE(SamePath(DeviceNameToFilePath(dev), OwnPath())) << std::wstring(dev).c_str();
}

TEST(FileIcons, RealFiles) {
    HICON ic = GetFileIcon(OwnPath());
    ASSERT_NE(ic, nullptr);
    ICONINFO ii{};
    EXPECT_TRUE(GetIconInfo(ic, &ii));
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    EXPECT_TRUE(DestroyIcon(ic));
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    HICON n = GetFileIcon(std::wstring(sys) + L"\\notepad.exe");
    EXPECT_NE(n, nullptr);
    if (n) DestroyIcon(n);
    EXPECT_EQ(GetFileIcon(L"Z:\\no\\such\\dir\\h3_missing.exe"), nullptr);
}

}  // namespace
