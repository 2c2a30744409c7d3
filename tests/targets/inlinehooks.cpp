// Test target of the patch scan (built 64-bit and 32-bit). Mode "basic":
// loads patchfix{64,32}.dll and plants one patch of each kind in it, loads
// relocfix{64,32}.dll after taking its preferred base (so the loader moves
// it), and reports what it did. Mode "clean": plants nothing and loads system
// DLLs until at least 110 modules are loaded. Mode "odd": loads two temp
// copies of patchfix whose headers the system loader reads its own way, and
// hooks each: "vsize0" has a code section of VirtualSize 0 (laid out over
// its raw data) with a detour at pf_detour, "manyfn" claims 0x1000000
// exported functions and has pf_hook's export slot led to pf_callee
// ("manyfn_slot", "manyfn_rva", "manyfn_found_rva"). Then reports
// "key=value" lines ending with "ready=1" and waits for a line on stdin.
//
// Each planted patch is reported by where it was written ("<kind>"), the
// first changed byte and the length of the changed stretch ("<kind>_run",
// "<kind>_runlen") and, for branches, where it leads ("<kind>_target").
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../common/TargetSupport.h"

using targetsupport::A;
using targetsupport::Fail;
using targetsupport::Report;

namespace {

#ifdef _WIN64
const wchar_t* const kSuffix = L"64.dll";
constexpr int kBits = 64;
#else
const wchar_t* const kSuffix = L"32.dll";
constexpr int kBits = 32;
#endif

std::wstring ExeDir() {
    wchar_t p[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, p, MAX_PATH);
    std::wstring s(p, n);
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

uint8_t* Export(HMODULE m, const char* name) {
    auto* p = reinterpret_cast<uint8_t*>(GetProcAddress(m, name));
    if (!p) Fail(std::string("GetProcAddress ") + name);
    return p;
}

void Plant(void* at, const std::vector<uint8_t>& bytes) {
    DWORD old;
    if (!VirtualProtect(at, bytes.size(), PAGE_EXECUTE_READWRITE, &old)) Fail("VirtualProtect");
    std::memcpy(at, bytes.data(), bytes.size());
    VirtualProtect(at, bytes.size(), old, &old);
    FlushInstructionCache(GetCurrentProcess(), at, bytes.size());
}

void Le(std::vector<uint8_t>& v, uint64_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

int32_t Rel32(const uint8_t* from, const uint8_t* insnEnd) { return int32_t(intptr_t(from) - intptr_t(insnEnd)); }

// Whether the bytes that differ form one stretch.
bool OneStretch(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t first = n, last = 0, count = 0;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) {
            first = std::min(first, i);
            last = i;
            ++count;
        }
    return count && count == last - first + 1;
}

// Where the bytes that now differ from before start, and how far they reach.
void ReportDiff(const std::string& key, const uint8_t* at, const std::vector<uint8_t>& before, size_t n) {
    if (!OneStretch(at, before.data(), n)) Fail("patch " + key + " leaves unchanged bytes inside");
    size_t first = n, last = 0;
    for (size_t i = 0; i < n; ++i)
        if (at[i] != before[i]) {
            if (first == n) first = i;
            last = i;
        }
    Report(key + "_run", A(at + first));
    Report(key + "_runlen", last - first + 1);
}

void PlantAll() {
    const std::wstring path = ExeDir() + L"patchfix" + kSuffix;
    HMODULE m = LoadLibraryW(path.c_str());
    if (!m) Fail("LoadLibrary patchfix");
    Report("patchfix", A(m));
    Report("patchfix_path", targetsupport::Narrow(path));

    uint8_t* hook = Export(m, "pf_hook");
    uint8_t* callee = Export(m, "pf_callee");
    Report("hook", A(hook));
    Report("callee", A(callee));

    struct Patch {
        const char* key;
        uint8_t* at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Patch> patches;

    // A jump over the function's first instruction.
    uint8_t* detour = Export(m, "pf_detour");
    std::vector<uint8_t> b = {0xE9};
    Le(b, uint32_t(Rel32(hook, detour + 5)), 4);
    patches.push_back({"detour", detour, b});
    Report("detour_target", A(hook));

    patches.push_back({"int3", Export(m, "pf_int3"), {0xCC}});

    // push imm32 / ret to a low address, in no module.
    const uint32_t low = 0x00001234;
    b = {0x68};
    Le(b, low, 4);
    b.push_back(0xC3);
    patches.push_back({"pushret", Export(m, "pf_pushret"), b});
    Report("pushret_target", low);

    // The call's displacement now leads to pf_hook instead of pf_callee.
    uint8_t* call = Export(m, "pf_call_insn");
    b.clear();
    Le(b, uint32_t(Rel32(hook, call + 5)), 4);
    patches.push_back({"call_disp", call + 1, b});
    Report("call", A(call));
    Report("call_target", A(hook));

    // An absolute jump through a pointer right behind the instruction.
    uint8_t* abs = Export(m, "pf_abs");
#ifdef _WIN64
    b = {0xFF, 0x25, 0, 0, 0, 0};
    Le(b, A(hook), 8);
#else
    b = {0xFF, 0x25};
    Le(b, A(abs + 6), 4);
    Le(b, A(hook), 4);
#endif
    patches.push_back({"abs", abs, b});
    Report("abs_target", A(hook));
    Report("abs_len", b.size());

    // Two bytes of an immediate: no branch.
    uint8_t* custom = Export(m, "pf_custom");
    patches.push_back({"custom_imm", custom + 1, {0x55, 0x66}});
    Report("custom", A(custom));

    // The pointer at the relocation site now leads into another module: to
    // an export whose address differs from pf_hook's in one stretch from the
    // first byte on, so that the change is one run starting at the site.
    uint8_t* slot = Export(m, "pf_slot");
    const char* names[] = {"Sleep", "GetTickCount", "GetCurrentThreadId", "GetCurrentProcessId", "CloseHandle",
                           "ExitProcess", "GetProcAddress", "LoadLibraryW", "VirtualAlloc", "VirtualFree"};
    const uint64_t was = A(hook);
    void* to = nullptr;
    for (const char* n : names) {
        void* p = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), n));
        const uint64_t v = A(p);
        if (p && uint8_t(v) != uint8_t(was) &&
            OneStretch(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&was), kBits / 8)) {
            to = p;
            Report("reloc_name", n);
            break;
        }
    }
    if (!to) Fail("no export for the relocation site");
    b.clear();
    Le(b, A(to), kBits / 8);
    Report("reloc_file", A(hook));
    Report("reloc_mem", A(to));
    patches.push_back({"reloc", slot, b});

    for (const Patch& p : patches) {
        const std::vector<uint8_t> before(p.at, p.at + p.bytes.size());
        Plant(p.at, p.bytes);
        Report(p.key, A(p.at));
        ReportDiff(p.key, p.at, before, p.bytes.size());
    }
}

// Loads relocfix after reserving the range at its preferred base.
void LoadMoved() {
    const std::wstring path = ExeDir() + L"relocfix" + kSuffix;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) Fail("open relocfix");
    std::vector<uint8_t> h(0x1000);
    DWORD got = 0;
    ReadFile(f, h.data(), DWORD(h.size()), &got, nullptr);
    CloseHandle(f);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(h.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(h.data() + dos->e_lfanew);
    const uint64_t preferred = nt->OptionalHeader.ImageBase;
    const SIZE_T size = nt->OptionalHeader.SizeOfImage;
    if (!VirtualAlloc(reinterpret_cast<void*>(uintptr_t(preferred)), size, MEM_RESERVE, PAGE_NOACCESS))
        Fail("reserve preferred base");
    HMODULE m = LoadLibraryW(path.c_str());
    if (!m) Fail("LoadLibrary relocfix");
    if (A(m) == preferred) Fail("relocfix not moved");
    Report("relocfix", A(m));
    Report("relocfix_preferred", preferred);
    Report("relocfix_path", targetsupport::Narrow(path));
}

std::vector<uint8_t> ReadAll(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) Fail("open " + targetsupport::Narrow(path));
    std::vector<uint8_t> b(GetFileSize(f, nullptr));
    DWORD got = 0;
    if (!ReadFile(f, b.data(), DWORD(b.size()), &got, nullptr) || got != b.size()) Fail("read");
    CloseHandle(f);
    return b;
}

// The headers of a DLL file held in memory.
struct FileHeaders {
    std::vector<uint8_t>& file;
    IMAGE_NT_HEADERS* nt;
    IMAGE_SECTION_HEADER* sec;
    explicit FileHeaders(std::vector<uint8_t>& f)
        : file(f),
          nt(reinterpret_cast<IMAGE_NT_HEADERS*>(f.data() + reinterpret_cast<IMAGE_DOS_HEADER*>(f.data())->e_lfanew)),
          sec(IMAGE_FIRST_SECTION(nt)) {}
    template <class T>
    T* AtRva(uint32_t rva) {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
            if (rva >= sec[i].VirtualAddress && rva - sec[i].VirtualAddress < sec[i].SizeOfRawData)
                return reinterpret_cast<T*>(file.data() + sec[i].PointerToRawData + (rva - sec[i].VirtualAddress));
        Fail("rva outside the file");
    }
};

std::vector<std::pair<HMODULE, std::wstring>> g_Copies;

// A temp copy of patchfix, changed by edit, loaded by the system loader.
HMODULE LoadEditedCopy(const std::string& key, void (*edit)(FileHeaders&)) {
    std::vector<uint8_t> file = ReadAll(ExeDir() + L"patchfix" + kSuffix);
    FileHeaders h(file);
    edit(h);
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring path = std::wstring(dir) + L"kv" + std::wstring(key.begin(), key.end()) + L"_" +
                              std::to_wstring(GetCurrentProcessId()) + kSuffix;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    if (f == INVALID_HANDLE_VALUE || !WriteFile(f, file.data(), DWORD(file.size()), &put, nullptr)) Fail("write copy");
    CloseHandle(f);
    HMODULE m = LoadLibraryW(path.c_str());
    if (!m) Fail("LoadLibrary " + key);
    g_Copies.push_back({m, path});
    Report(key, A(m));
    Report(key + "_path", targetsupport::Narrow(path));
    return m;
}

void PlantOdd() {
    HMODULE vs = LoadEditedCopy("vsize0", [](FileHeaders& h) {
        for (WORD i = 0; i < h.nt->FileHeader.NumberOfSections; ++i)
            if (h.sec[i].Characteristics & IMAGE_SCN_CNT_CODE) h.sec[i].Misc.VirtualSize = 0;
    });
    // The loader kept the header as the file has it and laid the code out.
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(reinterpret_cast<uint8_t*>(vs) +
                                                   reinterpret_cast<IMAGE_DOS_HEADER*>(vs)->e_lfanew);
    if (IMAGE_FIRST_SECTION(nt)->Misc.VirtualSize != 0) Fail("vsize0 header");
    uint8_t* hook = Export(vs, "pf_hook");
    if (hook[0] != 0xB8) Fail("vsize0 code");
    uint8_t* detour = Export(vs, "pf_detour");
    std::vector<uint8_t> b = {0xE9};
    Le(b, uint32_t(Rel32(hook, detour + 5)), 4);
    Plant(detour, b);
    Report("vsize0_detour", A(detour));
    Report("vsize0_detour_target", A(hook));

    HMODULE many = LoadEditedCopy("manyfn", [](FileHeaders& h) {
        const IMAGE_DATA_DIRECTORY d = h.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        h.AtRva<IMAGE_EXPORT_DIRECTORY>(d.VirtualAddress)->NumberOfFunctions = 0x1000000;
    });
    auto* mb = reinterpret_cast<uint8_t*>(many);
    auto* mnt = reinterpret_cast<IMAGE_NT_HEADERS*>(mb + reinterpret_cast<IMAGE_DOS_HEADER*>(mb)->e_lfanew);
    auto* ed = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(
        mb + mnt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress);
    if (ed->NumberOfFunctions != 0x1000000) Fail("manyfn count");
    // The loader resolves the exports all the same.
    uint8_t* mhook = Export(many, "pf_hook");
    uint8_t* mcallee = Export(many, "pf_callee");
    auto* slots = reinterpret_cast<DWORD*>(mb + ed->AddressOfFunctions);
    DWORD* slot = nullptr;
    for (DWORD i = 0; i < 0x100 && !slot; ++i)
        if (mb + slots[i] == mhook) slot = &slots[i];
    if (!slot) Fail("manyfn slot");
    Report("manyfn_slot", A(slot));
    Report("manyfn_rva", *slot);
    const DWORD to = DWORD(mcallee - mb);
    DWORD old;
    if (!VirtualProtect(slot, 4, PAGE_READWRITE, &old)) Fail("VirtualProtect");
    *slot = to;
    VirtualProtect(slot, 4, old, &old);
    Report("manyfn_found_rva", *slot);
}

// Loads DLLs of the system folder, in name order, until enough are loaded.
void LoadSystemDlls(size_t want) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE fh = FindFirstFileW((std::wstring(sys) + L"\\*.dll").c_str(), &fd);
    if (fh == INVALID_HANDLE_VALUE) Fail("FindFirstFile");
    do {
        names.push_back(fd.cFileName);
    } while (FindNextFileW(fh, &fd));
    FindClose(fh);
    std::sort(names.begin(), names.end());
    auto count = [] {
        HMODULE mods[1024];
        DWORD needed = 0;
        EnumProcessModules(GetCurrentProcess(), mods, sizeof(mods), &needed);
        return size_t(needed / sizeof(HMODULE));
    };
    for (const std::wstring& n : names) {
        if (count() >= want) break;
        LoadLibraryW((std::wstring(sys) + L"\\" + n).c_str());
    }
    Report("modcount", count());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "basic";
    Report("pid", GetCurrentProcessId());
    Report("bits", kBits);
    if (mode == "clean") {
        LoadSystemDlls(110);
    } else if (mode == "odd") {
        PlantOdd();
    } else {
        PlantAll();
        LoadMoved();
    }
    targetsupport::ReadyAndWait();
    for (const auto& [m, path] : g_Copies) {
        FreeLibrary(m);
        DeleteFileW(path.c_str());
    }
    return 0;
}
