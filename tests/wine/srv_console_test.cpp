// Where the server's progress lines go: nowhere, and at no cost, when the
// scanner started it (no console was made for it, it has no standard
// output); to its console or its redirected output when it was started by
// hand.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <string>

#include "BoxWatch.h"
#include "ChildProcess.h"
#include "RemoteWindow.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "UiProgramChecks.h"
#include "VarnholdeWire.h"

namespace {

// The console and the standard output a process was given, from its
// process parameters.
struct TStdPlaces {
    uint64_t console = ~0ull, input = ~0ull, output = ~0ull, error = ~0ull;
};

bool StdPlacesOf(DWORD pid, TStdPlaces& places) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) return false;
    PROCESS_BASIC_INFORMATION pbi{};
    ULONG len = 0;
    bool ok = NtQueryInformationProcess(h, ProcessBasicInformation, &pbi, sizeof(pbi), &len) == 0;
    uint64_t params = 0;
    // The parameters' address at 0x20 of the environment block; in them the
    // console handle at 0x10 and the three standard handles from 0x20.
    uint64_t fields[5] = {};
    ok = ok && ReadProcessMemory(h, reinterpret_cast<const uint8_t*>(pbi.PebBaseAddress) + 0x20, &params,
                                 sizeof(params), nullptr);
    ok = ok && ReadProcessMemory(h, reinterpret_cast<const void*>(uintptr_t(params + 0x10)), fields, sizeof(fields),
                                 nullptr);
    CloseHandle(h);
    if (!ok) return false;
    places.console = fields[0];
    places.input = fields[2];
    places.output = fields[3];
    places.error = fields[4];
    return true;
}

// The program as a user starts it: its server, started by it, was given no
// console and no output, also through a scan of a process with many DLLs
// (its lines before would have been ten per module, into a console of its
// own).
TEST(ServerOutput, TheServerTheWindowStartsHasNowhereToWrite) {
    KillRunningServer();
    const std::wstring exe = BinPath(L"Kestrovan64.exe");
    const std::wstring ini = BinPath(L"Kestrovan64.ini");
    DeleteFileW(ini.c_str());
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"scantarget", L"clean")) << target.Output();
    ASSERT_GE(target.U64("loaded"), 100u);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(TRemoteWindow::Launch(exe, pi)) << "CreateProcess error " << GetLastError();
    TBoxWatch boxes(pi.dwProcessId);
    CloseHandle(pi.hThread);
    TEndIfRunning end{pi.hProcess};
    {
        TRemoteWindow w;
        ASSERT_NO_FATAL_FAILURE(AttachAndWaitForProcesses(w, pi.dwProcessId, 60000, 30000));
        const DWORD server = RunningServerPid();
        ASSERT_NE(server, 0u);
        int modules = 0;
        ASSERT_NO_FATAL_FAILURE(SelectAndExpectModules(w, ProcessRow(w, target.Pid()), 120000, &modules));
        ASSERT_GT(modules, 100);
        HWND scan = w.Child(L"&Scan this Process");
        ASSERT_NE(scan, nullptr);
        w.Click(scan);
        ASSERT_TRUE(w.WaitForStatus(L"Done. 0 Hooks found in ", 240000)) << w.Status();

        EXPECT_EQ(RunningServerPid(), server);
        EXPECT_TRUE(ConsoleHostsOf(server).empty()) << "a console was made for the server";
        TStdPlaces places;
        ASSERT_TRUE(StdPlacesOf(server, places));
        EXPECT_EQ(places.console, 0u);
        EXPECT_EQ(places.input, 0u);
        EXPECT_EQ(places.output, 0u);
        EXPECT_EQ(places.error, 0u);
        PostMessageW(w.Form(), WM_CLOSE, 0, 0);
    }
    std::string text;
    HANDLE process = pi.hProcess;
    pi.hProcess = nullptr;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExitAndSettings(process, 30000, ini, &text));
    DeleteFileW(ini.c_str());
    target.Stop();
    KillRunningServer();
}

// Started by hand with its output sent to a file: every line arrives there.
TEST(ServerOutput, StartedByHandItsLinesGoWhereItsOutputWasSent) {
    KillRunningServer();
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    const std::wstring file = UniqueTempPath(L"srvout", L".txt");
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    const std::wstring exe = BinPath(L"Varnholde.exe");
    std::wstring cmd = L"\"" + exe + L"\"";
    ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(out);
    CloseHandle(pi.hThread);
    {
        TRawClient client;
        ASSERT_TRUE(client.Open(20000));
        TResponse resp;
        ASSERT_TRUE(client.Ask(MakeRequest(CMD_QUERY_MODULES, target.Pid()), resp));
        ASSERT_NE(resp.RESP_CODE, RESP_FAILED);
    }
    // The last client gone, the server ends.
    DWORD code = 1;
    EXPECT_TRUE(WaitProcessExit(pi.hProcess, 20000, &code));
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    const std::string text = NoCR(ReadFileBytes(file));
    DeleteFileW(file.c_str());
    const std::string pid = std::to_string(target.Pid());
    for (const std::string& line :
         {std::string("\n[+] Pipe created: \\\\.\\pipe\\{8C40B816-0709-4E35-B0A3-125AEF40CBA9}\n"),
          std::string("[+] Waiting for client connection...\n"),
          std::string("[+] Client connected! Waiting for Client command....\n"),
          "[+] Requesting Modules for PID [" + pid + "]\n", std::string(" modules!\n"),
          std::string("[-] Client disconnected while processing (109)...\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
    target.Stop();
}

}  // namespace
