#include "TestUtil.h"

#include <winternl.h>

#include <cstdint>

#include <atomic>
#include <fstream>
#include <sstream>

std::wstring TestBinDir() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring BinPath(const std::wstring& fileName) { return TestBinDir() + fileName; }

std::string ReadFileBytes(const std::wstring& path) {
    std::ifstream f(path.c_str(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::wstring& path, const std::string& s) {
    std::ofstream f(path.c_str(), std::ios::binary | std::ios::trunc);
    f << s;
}

std::wstring TempDir() {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    return std::wstring(dir, n <= MAX_PATH ? n : 0);
}

std::wstring UniqueTempPath(const std::wstring& tag, const std::wstring& ext) {
    static std::atomic<int> n{0};
    return TempDir() + L"kv_" + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++n) +
           ext;
}

bool SystemVersion(OSVERSIONINFOW& vi) {
    vi = OSVERSIONINFOW{};
    vi.dwOSVersionInfoSize = sizeof(vi);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExW(&vi) != 0;
#pragma GCC diagnostic pop
}

bool WaitProcessExit(HANDLE process, DWORD timeoutMs, DWORD* exitCode) {
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return false;
    if (exitCode && !GetExitCodeProcess(process, exitCode)) return false;
    return true;
}

const char* const kWow64ReadsNote =
    "this machine runs 32-bit programs under an emulator whose memory other processes cannot read "
    "at the program's own addresses";

bool Wow64MemoryReadable(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) return false;
    ULONG_PTR peb32 = 0;
    bool ok = NtQueryInformationProcess(h, ProcessWow64Information, &peb32, sizeof(peb32), nullptr) >= 0 &&
              peb32 != 0;
    DWORD imageBase = 0;
    WORD mz = 0;
    SIZE_T got = 0;
    // PEB32.ImageBaseAddress lies at offset 8.
    ok = ok && ReadProcessMemory(h, reinterpret_cast<const void*>(peb32 + 8), &imageBase, sizeof(imageBase), &got) &&
         got == sizeof(imageBase) && imageBase != 0;
    ok = ok && ReadProcessMemory(h, reinterpret_cast<const void*>(uintptr_t(imageBase)), &mz, sizeof(mz), &got) &&
         got == sizeof(mz) && mz == IMAGE_DOS_SIGNATURE;
    CloseHandle(h);
    return ok;
}
