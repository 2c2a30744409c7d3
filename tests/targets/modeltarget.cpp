// 64-bit target for the process and module model: reports as key=value lines
// on stdout, ending with "ready=1", then waits for a line on stdin.
//   pid, exe, tids           its id, image path and every thread id
//   modcount, mod.N          its loader list: 0xBASE|path
//   buf (buf_size)           a filled read-write block (byte i = (i*7+3)&0xFF)
//   guard                    one page read-write + guard, filled like buf
//   edge                     a filled page followed by reserved pages
//   free                     an address in a free region
//   mapped, mapped_file      a view of a data file
//   exec, exec_guard         private executable pages, the second with guard
//   unlinked, unlinked_size  modelfix64.dll mapped as an image, not loaded
//   fix_base, fix_a, fix_b   modelfix64.dll loaded, and its two exports
#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void Out(const std::string& line) {
    const std::string l = line + "\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), DWORD(l.size()), &n, nullptr);
}

std::string Hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "0x%llX", (unsigned long long)v);
    return b;
}

std::string Narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void Report(const std::string& key, uint64_t v) { Out(key + "=" + Hex(v)); }
void Report(const std::string& key, const std::string& v) { Out(key + "=" + v); }
uint64_t A(const void* p) { return uint64_t(uintptr_t(p)); }

[[noreturn]] void Fail(const std::string& what) {
    Report("error", what + " " + std::to_string(GetLastError()));
    ExitProcess(3);
}

void* Alloc(size_t size, DWORD finalProtect) {
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!p) Fail("VirtualAlloc");
    for (size_t i = 0; i < size; ++i) p[i] = uint8_t((i * 7 + 3) & 0xFF);
    DWORD old;
    if (finalProtect != PAGE_READWRITE && !VirtualProtect(p, size, finalProtect, &old)) Fail("VirtualProtect");
    return p;
}

HANDLE g_Stop = nullptr;
DWORD WINAPI Idle(LPVOID) {
    WaitForSingleObject(g_Stop, INFINITE);
    return 0;
}

std::wstring BinDir() {
    wchar_t p[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, p, MAX_PATH * 2);
    std::wstring s(p, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

}  // namespace

int main() {
    Report("pid", GetCurrentProcessId());
    wchar_t exe[MAX_PATH * 2];
    const DWORD exeLen = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
    Report("exe", Narrow(std::wstring(exe, exeLen)));

    const std::wstring fix = BinDir() + L"modelfix64.dll";
    HMODULE hFix = LoadLibraryW(fix.c_str());
    if (!hFix) Fail("LoadLibrary modelfix64.dll");
    Report("fix_base", A(hFix));
    Report("fix_a", A(reinterpret_cast<void*>(GetProcAddress(hFix, "ModelFixA"))));
    Report("fix_b", A(reinterpret_cast<void*>(GetProcAddress(hFix, "ModelFixB"))));

    // The same file mapped as an image: a module the loader does not list.
    HANDLE hf = CreateFileW(fix.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hs = hf == INVALID_HANDLE_VALUE ? nullptr
                                           : CreateFileMappingW(hf, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    void* img = hs ? MapViewOfFile(hs, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!img) Fail("image view");
    auto* dos = static_cast<IMAGE_DOS_HEADER*>(img);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(static_cast<uint8_t*>(img) + dos->e_lfanew);
    Report("unlinked", A(img));
    Report("unlinked_size", (uint64_t(nt->OptionalHeader.SizeOfImage) + 0xFFF) & ~uint64_t(0xFFF));

    HMODULE mods[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof(mods), &needed)) Fail("EnumProcessModules");
    const DWORD n = std::min<DWORD>(needed / sizeof(HMODULE), 1024);
    Report("modcount", std::to_string(n));
    for (DWORD i = 0; i < n; ++i) {
        wchar_t path[MAX_PATH * 2];
        const DWORD len = GetModuleFileNameW(mods[i], path, MAX_PATH * 2);
        MODULEINFO mi{};
        GetModuleInformation(GetCurrentProcess(), mods[i], &mi, sizeof(mi));
        Report("mod." + std::to_string(i), Hex(A(mods[i])) + "|" + Narrow(std::wstring(path, len)));
        Report("modsize." + std::to_string(i), mi.SizeOfImage);
    }

    Report("buf", A(Alloc(0x3000, PAGE_READWRITE)));
    Report("buf_size", 0x3000);
    Report("guard", A(Alloc(0x1000, PAGE_READWRITE | PAGE_GUARD)));
    // One committed page followed by reserved ones.
    auto* edge = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    if (!edge || !VirtualAlloc(edge, 0x1000, MEM_COMMIT, PAGE_READWRITE)) Fail("edge");
    for (size_t i = 0; i < 0x1000; ++i) edge[i] = uint8_t((i * 7 + 3) & 0xFF);
    Report("edge", A(edge));
    Report("exec", A(Alloc(0x1000, PAGE_EXECUTE_READ)));
    Report("exec_guard", A(Alloc(0x1000, PAGE_EXECUTE_READ | PAGE_GUARD)));

    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    if (!GetTempFileNameW(dir, L"kvm", 0, file)) Fail("GetTempFileName");
    HANDLE hd = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (hd == INVALID_HANDLE_VALUE) Fail("CreateFile");
    std::vector<uint8_t> content(0x2000, 0x5A);
    DWORD written;
    if (!WriteFile(hd, content.data(), DWORD(content.size()), &written, nullptr)) Fail("WriteFile");
    HANDLE hm = CreateFileMappingW(hd, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = hm ? MapViewOfFile(hm, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) Fail("MapViewOfFile");
    Report("mapped", A(view));
    Report("mapped_file", Narrow(file));

    g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 2; ++i)
        if (!CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr)) Fail("CreateThread");
    std::string tids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    if (snap != INVALID_HANDLE_VALUE && Thread32First(snap, &te)) {
        do {
            if (te.th32OwnerProcessID == GetCurrentProcessId()) tids += (tids.empty() ? "" : ",") + Hex(te.th32ThreadID);
        } while (Thread32Next(snap, &te));
    }
    Report("tids", tids);

    // Last, so that nothing is placed there afterwards.
    void* f = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    if (!f || !VirtualFree(f, 0, MEM_RELEASE)) Fail("free");
    Report("free", A(f));

    Report("ready", 1);
    char c[64];
    DWORD got;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), c, sizeof(c), &got, nullptr);
    return 0;
}
