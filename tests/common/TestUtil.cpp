/*
 * Carries out the shared test helpers: paths beside the running program and in the temp folder,
 * whole-file reads and writes, the system's version block, waiting for a process's end, and a
 * probe of whether another process can read a 32-bit process's images where the region walk puts
 * them. The only state kept between calls is the counter in UniqueTempPath.
 */
#include "TestUtil.h"

#include <cstdint>

#include <atomic>
#include <fstream>
#include <sstream>

std::wstring TestBinDir() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
    std::wstring p(buf, n);
    // The +1 keeps the trailing separator, so "C:\bin\t.exe" gives "C:\bin\"; with no separator,
    // npos + 1 wraps to 0 and the result is empty.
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
    // GetTempPathW returns the needed length when the buffer is too short and 0 on failure; both
    // give an empty string here.
    return std::wstring(dir, n <= MAX_PATH ? n : 0);
}

std::wstring UniqueTempPath(const std::wstring& tag, const std::wstring& ext) {
    // The atomic counter keeps calls from different threads apart; the process id keeps different
    // programs apart.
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
    "another process cannot read this 32-bit process's images where its regions lie: 32-bit programs run "
    "here under an emulator that moves their memory off the host's addresses (scripts/test refuses such a "
    "machine; qemu 10 or newer keeps it in place)";

bool Wow64MemoryReadable(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!h) return false;
    // The region walk names the image allocations; a 32-bit image read from
    // where it names one shows its "MZ" and an i386 file header.
    bool found = false;
    MEMORY_BASIC_INFORMATION mbi{};
    // The walk goes region by region, from each base plus its size, and stops when VirtualQueryEx
    // fails, an image is found, or the address passes 0xFFFF0000.
    for (uint64_t a = 0; !found && a < 0xFFFF0000ull && VirtualQueryEx(h, (const void*)uintptr_t(a), &mbi, sizeof mbi);
         a = uint64_t(uintptr_t(mbi.BaseAddress)) + mbi.RegionSize) {
        // Only the first region of an image allocation holds its headers.
        if (mbi.Type != MEM_IMAGE || mbi.BaseAddress != mbi.AllocationBase) continue;
        IMAGE_DOS_HEADER dos{};
        IMAGE_FILE_HEADER file{};
        DWORD sig = 0;
        SIZE_T got = 0;
        const auto* base = static_cast<const uint8_t*>(mbi.BaseAddress);
        // e_lfanew must lie in the first page; the file header follows the four-byte PE signature,
        // hence the +4.
        found = ReadProcessMemory(h, base, &dos, sizeof dos, &got) && got == sizeof dos &&
                dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 && dos.e_lfanew < 0x1000 &&
                ReadProcessMemory(h, base + dos.e_lfanew, &sig, sizeof sig, &got) && sig == IMAGE_NT_SIGNATURE &&
                ReadProcessMemory(h, base + dos.e_lfanew + 4, &file, sizeof file, &got) &&
                file.Machine == IMAGE_FILE_MACHINE_I386;
    }
    CloseHandle(h);
    return found;
}
