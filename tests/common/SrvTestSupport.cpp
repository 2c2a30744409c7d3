#include "SrvTestSupport.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>

#include "ChildProcess.h"
#include "Classes.h"
#include "HookTargetLayout.h"
#include "Varnholde.h"

void KillRunningServer() {
    for (int i = 0; i < 50; ++i) {
        HANDLE h = CreateFileW(kvwire::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_PIPE_BUSY) {
                WaitNamedPipeW(kvwire::kPipeName, 200);
                continue;
            }
            break;  // no pipe: no server
        }
        ULONG pid = 0;
        GetNamedPipeServerProcessId(h, &pid);
        HANDLE proc = pid ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid) : nullptr;
        CloseHandle(h);
        if (proc) {
            TerminateProcess(proc, 0);
            WaitForSingleObject(proc, 5000);
            CloseHandle(proc);
        } else {
            Sleep(100);
        }
    }
    // A server that was still counting down as a second instance holds
    // nothing we could wait for; its mutex goes with it.
    for (int i = 0; i < 100; ++i) {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, kvwire::kMutexName);
        if (!m) break;
        CloseHandle(m);
        Sleep(100);
    }
}

bool ServerPipeExists() {
    HANDLE h = CreateFileW(kvwire::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_PIPE_BUSY;
}

namespace {

std::vector<PROCESSENTRY32W> ProcessEntries() {
    std::vector<PROCESSENTRY32W> all;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return all;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) all.push_back(pe);
    CloseHandle(snap);
    return all;
}

}  // namespace

DWORD RunningServerPid() {
    for (const PROCESSENTRY32W& pe : ProcessEntries())
        if (_wcsicmp(pe.szExeFile, L"Varnholde.exe") == 0) return pe.th32ProcessID;
    return 0;
}

std::vector<DWORD> ConsoleHostsOf(DWORD pid) {
    std::vector<DWORD> hosts;
    for (const PROCESSENTRY32W& pe : ProcessEntries())
        if (pe.th32ParentProcessID == pid && _wcsicmp(pe.szExeFile, L"conhost.exe") == 0) hosts.push_back(pe.th32ProcessID);
    return hosts;
}

bool WaitForServerPipe(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        if (WaitNamedPipeW(kvwire::kPipeName, 100)) return true;
        Sleep(20);
    }
    return false;
}

bool TRawClient::Open(DWORD timeoutMs) {
    Close();
    const DWORD start = GetTickCount();
    for (;;) {
        FPipe = CreateFileW(kvwire::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (FPipe != INVALID_HANDLE_VALUE) break;
        if (GetTickCount() - start >= timeoutMs) return false;
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(kvwire::kPipeName, 200);
        else
            Sleep(20);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    return SetNamedPipeHandleState(FPipe, &mode, nullptr, nullptr) != 0;
}

void TRawClient::Close() {
    if (FPipe != INVALID_HANDLE_VALUE) CloseHandle(FPipe);
    FPipe = INVALID_HANDLE_VALUE;
}

bool TRawClient::Send(const void* data, DWORD len, void* reply, DWORD replyLen, DWORD* got) {
    DWORD n = 0;
    *got = 0;
    if (!WriteFile(FPipe, data, len, &n, nullptr) || n != len) return false;
    return ReadFile(FPipe, reply, replyLen, got, nullptr) != 0;
}

bool TRawClient::Ask(const TRequest& req, TResponse& resp) {
    memset(&resp, 0, sizeof(resp));
    DWORD got = 0;
    return Send(&req, sizeof(req), &resp, sizeof(resp), &got) && got == sizeof(resp);
}

TRequest MakeRequest(uint32_t type, uint32_t pid, int64_t addr, int64_t para1) {
    TRequest r;
    memset(&r, 0, sizeof(r));
    r._type = type;
    r.PID = pid;
    r.ADDR = addr;
    r.PARA1 = para1;
    return r;
}

bool TTakenSection::Take(const TResponse& resp) {
    Release();
    HANDLE srv = OpenProcess(PROCESS_DUP_HANDLE, FALSE, resp.SRVPID);
    if (!srv) return false;
    HANDLE dup = nullptr;
    const BOOL ok = DuplicateHandle(srv, reinterpret_cast<HANDLE>(uintptr_t(uint32_t(resp.MAPPING_HANDLE))),
                                    GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
    CloseHandle(srv);
    if (!ok) return false;
    FView = static_cast<uint8_t*>(MapViewOfFile(dup, FILE_MAP_READ, 0, 0, 0));
    CloseHandle(dup);
    if (!FView) return false;
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(FView, &mbi, sizeof(mbi));
    FSize = mbi.RegionSize;
    return true;
}

void TTakenSection::Release() {
    if (FView) UnmapViewOfFile(FView);
    FView = nullptr;
    FSize = 0;
}

TLogCapture::TLogCapture() {
    SetMainThreadID(GetCurrentThreadId());
    SetLogSink(this);
}

TLogCapture::~TLogCapture() { SetLogSink(nullptr); }

void TLogCapture::AddLogLine(const std::wstring& text, COLORREF colour, bool bold) {
    std::lock_guard<std::mutex> g(FLock);
    FLines.push_back({text.size() >= 11 ? text.substr(11) : text, colour, bold});
}

std::vector<TLoggedLine> TLogCapture::Lines() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
}

size_t TLogCapture::Count(const std::wstring& text) {
    std::lock_guard<std::mutex> g(FLock);
    return size_t(std::count_if(FLines.begin(), FLines.end(),
                                [&](const TLoggedLine& l) { return l.text.find(text) != std::wstring::npos; }));
}

std::wstring TLogCapture::Dump() {
    std::lock_guard<std::mutex> g(FLock);
    std::wstring s;
    for (auto& l : FLines) s += l.text + L"\n";
    return s;
}

void TLogCapture::Clear() {
    std::lock_guard<std::mutex> g(FLock);
    FLines.clear();
}

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = wchar_t(towlower(c));
    return s;
}

std::string NoCR(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

void ExpectTargetThreadsListed(const TTargetProcess& target) {
    PArrThreadIDs tids = nullptr;
    const int32_t nThreads = QueryThreads(0, tids);
    ASSERT_GT(nThreads, 0);
    ASSERT_NE(tids, nullptr);
    std::set<std::pair<uint32_t, uint32_t>> all;
    for (int32_t i = 0; i < nThreads; ++i) all.insert({tids[i].PID, tids[i].TID});
    UnmapViewOfFile(tids);
    for (uint64_t t : target.List("tids")) EXPECT_TRUE(all.count({target.Pid(), uint32_t(t)})) << t;
}

void ExpectTargetDebugRegisters(const TTargetProcess& target) {
    PContext64 ctx = nullptr;
    ASSERT_EQ(QueryContext(uint32_t(target.U64("dr_tid")), ctx), int32_t(CONTEXT64_SIZE));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->CFlags, CONTEXT64_FLAGS);
    EXPECT_EQ(uint64_t(ctx->Dr0), target.U64("dr0"));
    EXPECT_EQ(uint64_t(ctx->Dr1), target.U64("dr1"));
    EXPECT_EQ(uint64_t(ctx->Dr7), hooktarget::kDr7);
    UnmapViewOfFile(ctx);
}
