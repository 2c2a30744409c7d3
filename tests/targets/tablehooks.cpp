// Table-hook target: loads the table fixture (tablefix64/32.dll, which
// imports from KERNEL32 by name and from tableord64/32.dll by ordinal),
// changes import and export slots of it in its own memory, and reports for
// each what a scan must find, as "key=value" lines ending with "ready=1":
//   iat_local       import slot of GetComputerNameA -> GetAtomNameA (KERNEL32)
//   iat_inter       import slot of GetProcessAffinityMask -> tableord!TordNamed
//   iat_ord         import slot of tableord ordinal 7 -> tableord!TordOther
//   iat_ord_intact  import slot of tableord ordinal 8, untouched
//   eat_local       export slot of TfAlpha -> TfBeta
//   eat_inter       export slot of TfGamma -> KERNEL32!GetActiveProcessorCount
//   fwd_intact      export slot of TfFwdIntact (a forwarder), untouched
//   fwd_redirect    export slot of TfFwdRedirect -> exactly its forward target
// Import keys: <key>_slot (slot address), <key>_expected (what the loader
// put there), <key>_found (what it holds now). Export keys: <key>_slot,
// <key>_rva (the file's RVA), <key>_found_rva (the RVA it holds now) and
// <key>_found (base + that RVA).
#include <windows.h>

#include <cstring>
#include <string>

#include "../common/TargetSupport.h"

using namespace targetsupport;

namespace {

#ifdef _WIN64
const wchar_t* kFix = L"tablefix64.dll";
const wchar_t* kOrd = L"tableord64.dll";
#else
const wchar_t* kFix = L"tablefix32.dll";
const wchar_t* kOrd = L"tableord32.dll";
#endif

uint8_t* g_Base = nullptr;

template <class T>
T* At(uint32_t rva) {
    return reinterpret_cast<T*>(g_Base + rva);
}

IMAGE_DATA_DIRECTORY Directory(int i) {
    auto* dos = At<IMAGE_DOS_HEADER>(0);
    auto* nt = At<IMAGE_NT_HEADERS>(uint32_t(dos->e_lfanew));
    return nt->OptionalHeader.DataDirectory[i];
}

void WriteSlot(void* slot, const void* value, size_t size) {
    DWORD old;
    if (!VirtualProtect(slot, size, PAGE_READWRITE, &old)) Fail("VirtualProtect");
    std::memcpy(slot, value, size);
    DWORD dummy;
    VirtualProtect(slot, size, old, &dummy);
}

// The import slot of dll's entry, by name or (name empty) by ordinal.
ULONG_PTR* ImportSlot(const char* dll, const char* name, uint16_t ordinal) {
    const IMAGE_DATA_DIRECTORY d = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (auto* desc = At<IMAGE_IMPORT_DESCRIPTOR>(d.VirtualAddress); desc->Name; ++desc) {
        if (lstrcmpiA(At<char>(desc->Name), dll) != 0) continue;
        auto* names = At<ULONG_PTR>(desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk);
        auto* slots = At<ULONG_PTR>(desc->FirstThunk);
        for (size_t i = 0; names[i]; ++i) {
            if (IMAGE_SNAP_BY_ORDINAL(names[i])) {
                if (!*name && IMAGE_ORDINAL(names[i]) == ordinal) return &slots[i];
            } else if (*name && std::strcmp(At<IMAGE_IMPORT_BY_NAME>(uint32_t(names[i]))->Name, name) == 0) {
                return &slots[i];
            }
        }
    }
    Fail(std::string("import slot ") + dll + "!" + name);
}

void PlantImport(const std::string& key, ULONG_PTR* slot, const void* to) {
    Report(key + "_slot", A(slot));
    Report(key + "_expected", *slot);
    if (to) {
        const ULONG_PTR v = ULONG_PTR(to);
        WriteSlot(slot, &v, sizeof(v));
    }
    Report(key + "_found", *slot);
}

// The export slot of an ordinal of the fixture.
DWORD* ExportSlot(uint32_t ordinal) {
    auto* ed = At<IMAGE_EXPORT_DIRECTORY>(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    if (ordinal < ed->Base || ordinal - ed->Base >= ed->NumberOfFunctions) Fail("export ordinal");
    return At<DWORD>(ed->AddressOfFunctions) + (ordinal - ed->Base);
}

void PlantExport(const std::string& key, uint32_t ordinal, const void* to) {
    DWORD* slot = ExportSlot(ordinal);
    Report(key + "_slot", A(slot));
    Report(key + "_rva", *slot);
    if (to) {
        const uint64_t rva = A(to) - A(g_Base);
        if (A(to) < A(g_Base) || rva > 0xFFFFFFFFull) Fail(key + " out of reach");
        const DWORD v = DWORD(rva);
        WriteSlot(slot, &v, sizeof(v));
    }
    Report(key + "_found_rva", *slot);
    Report(key + "_found", A(g_Base) + *slot);
}

void* Proc(HMODULE m, const char* name) {
    void* p = reinterpret_cast<void*>(GetProcAddress(m, name));
    if (!p) Fail(std::string("GetProcAddress ") + name);
    return p;
}

}  // namespace

int main() {
    Report("pid", GetCurrentProcessId());
    Report("exe", Narrow(ModulePath(nullptr)));
    HMODULE fix = LoadLibraryW(kFix);
    if (!fix) Fail("LoadLibrary tablefix");
    HMODULE ord = GetModuleHandleW(kOrd);
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    if (!ord || !k32) Fail("modules");
    g_Base = reinterpret_cast<uint8_t*>(fix);
    Report("fix", A(fix));
    Report("fix_path", Narrow(ModulePath(fix)));
    Report("ord", A(ord));
    Report("k32", A(k32));

    PlantImport("iat_local", ImportSlot("KERNEL32.dll", "GetComputerNameA", 0), Proc(k32, "GetAtomNameA"));
    PlantImport("iat_inter", ImportSlot("KERNEL32.dll", "GetProcessAffinityMask", 0), Proc(ord, "TordNamed"));
    PlantImport("iat_ord", ImportSlot(Narrow(kOrd).c_str(), "", 7), Proc(ord, "TordOther"));
    PlantImport("iat_ord_intact", ImportSlot(Narrow(kOrd).c_str(), "", 8), nullptr);

    PlantExport("eat_local", 1, Proc(fix, "TfBeta"));
    PlantExport("eat_inter", 3, Proc(k32, "GetActiveProcessorCount"));
    PlantExport("fwd_intact", 5, nullptr);
    // GetProcAddress follows the forwarder: its end is where the loader
    // would send a caller.
    PlantExport("fwd_redirect", 6, Proc(fix, "TfFwdRedirect"));
    Report("fwd_redirect_target", A(Proc(fix, "TfFwdRedirect")));
    ReadyAndWait();
    return 0;
}
