// A target that lies to the scanner about itself (built 64-bit and 32-bit):
// it plants a hook and then tampers with its own loader list or headers, so
// that a scan trusting them would miss the hook. Modes:
//   magic    its own import of KERNEL32!Sleep -> SleepEx, then kernel32's
//            in-memory optional-header Magic set to the other kind
//   bigsize  int 3 in patchfix, whose loader entry then claims 0x7FFF0000 bytes
//   fakes    int 3 in patchfix, and 400 fake loader entries that repeat the
//            main module's base with sizes up to 0x4000000
//   rename   its own import of KERNEL32!Sleep -> patchfix!pf_hook, patchfix's
//            loader entry renamed KERNEL32.dll and moved ahead of kernel32
//   path     int 3 in patchfix, its loader entry naming a copy of the file
//            that holds the same int 3
//   unload   int 3 in patchfix; after "ready" the next line unloads it
//            ("unloaded=1")
// Reports "key=value" lines ending with "ready=1", then waits for a line on
// stdin.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/TargetSupport.h"

using namespace targetsupport;

namespace {

#ifdef _WIN64
const wchar_t* const kFix = L"patchfix64.dll";
const wchar_t* const kCopy = L"pfcopy64.dll";
constexpr WORD kOtherMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#else
const wchar_t* const kFix = L"patchfix32.dll";
const wchar_t* const kCopy = L"pfcopy32.dll";
constexpr WORD kOtherMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#endif

// The loader's records, as far as they are read here.
struct TLdrEntry {
    LIST_ENTRY InLoadOrderLinks;
    LIST_ENTRY InMemoryOrderLinks;
    LIST_ENTRY InInitializationOrderLinks;
    void* DllBase;
    void* EntryPoint;
    ULONG SizeOfImage;
    UNICODE_STRING FullDllName;
    UNICODE_STRING BaseDllName;
};
struct TLdrData {
    ULONG Length;
    BOOLEAN Initialized;
    void* SsHandle;
    LIST_ENTRY InLoadOrderModuleList;
};

LIST_ENTRY* LoadOrder() {
    using TQuery = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<TQuery>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION pbi{};
    if (!query || query(GetCurrentProcess(), 0, &pbi, sizeof(pbi), nullptr) != 0) Fail("process information");
    auto* ldr = reinterpret_cast<TLdrData*>(pbi.PebBaseAddress->Ldr);
    return &ldr->InLoadOrderModuleList;
}

TLdrEntry* EntryOf(const void* base) {
    LIST_ENTRY* head = LoadOrder();
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        auto* le = CONTAINING_RECORD(e, TLdrEntry, InLoadOrderLinks);
        if (le->DllBase == base) return le;
    }
    Fail("loader entry");
}

void Unlink(LIST_ENTRY* e) {
    e->Blink->Flink = e->Flink;
    e->Flink->Blink = e->Blink;
}

void InsertAfter(LIST_ENTRY* after, LIST_ENTRY* e) {
    e->Flink = after->Flink;
    e->Blink = after;
    after->Flink->Blink = e;
    after->Flink = e;
}

UNICODE_STRING Text(const std::wstring& s) {
    auto* buf = new wchar_t[s.size() + 1];
    std::memcpy(buf, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    UNICODE_STRING u;
    u.Buffer = buf;
    u.Length = USHORT(s.size() * sizeof(wchar_t));
    u.MaximumLength = USHORT(u.Length + sizeof(wchar_t));
    return u;
}

void Write(void* at, const void* bytes, size_t n) {
    DWORD old;
    if (!VirtualProtect(at, n, PAGE_EXECUTE_READWRITE, &old)) Fail("VirtualProtect");
    std::memcpy(at, bytes, n);
    VirtualProtect(at, n, old, &old);
    FlushInstructionCache(GetCurrentProcess(), at, n);
}

std::wstring ExeDir() {
    const std::wstring s = ModulePath(nullptr);
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

uint8_t* Export(HMODULE m, const char* name) {
    auto* p = reinterpret_cast<uint8_t*>(GetProcAddress(m, name));
    if (!p) Fail(std::string("GetProcAddress ") + name);
    return p;
}

IMAGE_NT_HEADERS* Nt(const void* base) {
    auto* b = static_cast<const uint8_t*>(base);
    return reinterpret_cast<IMAGE_NT_HEADERS*>(const_cast<uint8_t*>(b) +
                                               reinterpret_cast<const IMAGE_DOS_HEADER*>(b)->e_lfanew);
}

// The exe's own import slot of KERNEL32!name.
ULONG_PTR* OwnImportSlot(const char* name) {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
    const IMAGE_DATA_DIRECTORY d = Nt(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + d.VirtualAddress); desc->Name; ++desc) {
        if (lstrcmpiA(reinterpret_cast<char*>(base + desc->Name), "KERNEL32.dll") != 0) continue;
        auto* names = reinterpret_cast<ULONG_PTR*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<ULONG_PTR*>(base + desc->FirstThunk);
        for (size_t i = 0; names[i]; ++i)
            if (!IMAGE_SNAP_BY_ORDINAL(names[i]) &&
                std::strcmp(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i])->Name, name) == 0)
                return &slots[i];
    }
    Fail(std::string("import slot ") + name);
}

void HookOwnImport(const char* name, const void* to) {
    ULONG_PTR* slot = OwnImportSlot(name);
    Report("iat_slot", A(slot));
    Report("iat_expected", *slot);
    const ULONG_PTR v = ULONG_PTR(to);
    Write(slot, &v, sizeof(v));
    Report("iat_found", *slot);
}

HMODULE LoadFix() {
    HMODULE m = LoadLibraryW((ExeDir() + kFix).c_str());
    if (!m) Fail("LoadLibrary patchfix");
    Report("patchfix", A(m));
    Report("patchfix_size", Nt(m)->OptionalHeader.SizeOfImage);
    return m;
}

uint8_t* PlantInt3(HMODULE m) {
    uint8_t* at = Export(m, "pf_int3");
    const uint8_t cc = 0xCC;
    Write(at, &cc, 1);
    Report("int3", A(at));
    return at;
}

// A copy of the fixture's file beside the exe under another name, with the
// same int 3 in it.
std::wstring PatchedCopy(HMODULE m, const uint8_t* int3) {
    const std::wstring from = ExeDir() + kFix, to = ExeDir() + kCopy;
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) Fail("CopyFile");
    const uint32_t rva = uint32_t(int3 - reinterpret_cast<const uint8_t*>(m));
    IMAGE_NT_HEADERS* nt = Nt(m);
    const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
    DWORD off = 0;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (rva >= sec[i].VirtualAddress && rva < sec[i].VirtualAddress + sec[i].SizeOfRawData)
            off = rva - sec[i].VirtualAddress + sec[i].PointerToRawData;
    if (!off) Fail("file offset");
    HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("open copy");
    SetFilePointer(h, LONG(off), nullptr, FILE_BEGIN);
    const uint8_t cc = 0xCC;
    DWORD n = 0;
    WriteFile(h, &cc, 1, &n, nullptr);
    CloseHandle(h);
    Report("copy", Narrow(to));
    return to;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "magic";
    Sleep(0);  // imported for the modes that hook it
    Report("pid", GetCurrentProcessId());
    Report("exe", A(GetModuleHandleW(nullptr)));
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    Report("k32", A(k32));
    if (mode == "magic") {
        HookOwnImport("Sleep", Export(k32, "SleepEx"));
        WORD magic = kOtherMagic;
        Write(&Nt(k32)->OptionalHeader.Magic, &magic, sizeof(magic));
    } else if (mode == "bigsize") {
        HMODULE m = LoadFix();
        PlantInt3(m);
        EntryOf(m)->SizeOfImage = 0x7FFF0000;
    } else if (mode == "fakes") {
        HMODULE m = LoadFix();
        PlantInt3(m);
        TLdrEntry* exe = EntryOf(GetModuleHandleW(nullptr));
        constexpr int kFakes = 400;
        for (int i = 0; i < kFakes; ++i) {
            auto* f = new TLdrEntry(*exe);
            f->SizeOfImage = ULONG(0x100000) * ULONG(i % 64 + 1);
            f->InMemoryOrderLinks.Flink = f->InMemoryOrderLinks.Blink = &f->InMemoryOrderLinks;
            f->InInitializationOrderLinks.Flink = f->InInitializationOrderLinks.Blink = &f->InInitializationOrderLinks;
            InsertAfter(&exe->InLoadOrderLinks, &f->InLoadOrderLinks);
        }
        Report("fakes", kFakes);
    } else if (mode == "rename") {
        HMODULE m = LoadFix();
        HookOwnImport("Sleep", Export(m, "pf_hook"));
        TLdrEntry* e = EntryOf(m);
        e->BaseDllName = Text(L"KERNEL32.dll");
        Unlink(&e->InLoadOrderLinks);
        InsertAfter(&EntryOf(GetModuleHandleW(nullptr))->InLoadOrderLinks, &e->InLoadOrderLinks);
    } else if (mode == "path") {
        HMODULE m = LoadFix();
        const std::wstring copy = PatchedCopy(m, PlantInt3(m));
        TLdrEntry* e = EntryOf(m);
        e->FullDllName = Text(copy);
        e->BaseDllName = Text(kCopy);
        ReadyAndWait();
        DeleteFileW(copy.c_str());
        return 0;
    } else if (mode == "unload") {
        HMODULE m = LoadFix();
        PlantInt3(m);
        Report("ready", 1);
        char c[64];
        DWORD got;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), c, sizeof(c), &got, nullptr) || !got) return 0;
        if (!FreeLibrary(m) || GetModuleHandleW(kFix)) Fail("FreeLibrary");
        Report("unloaded", 1);
    } else {
        Fail("mode " + mode);
    }
    ReadyAndWait();
    return 0;
}
