// Flood target: a program whose own export table holds 131,072 unnamed
// slots, all leading to one function. Started as "target_exportflood.exe N",
// it rewrites the first N slots (ordinals 1 to N) in its memory to lead to
// another function of its own, so that a scan finds N "EAT - Local" hooks in
// it and nothing else. Reports "slots", "changed" (N) and "ready=1".
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../common/TargetSupport.h"

using namespace targetsupport;

// The export directory, built here: the linker makes none for a program and
// points the directory entry at this section. Ordinals start at 1; no names.
#define KV_FLOOD_SLOTS "131072"
__asm__(".text\n"
        ".globl kv_flood_two\n"
        "kv_flood_one: xor %eax, %eax\n ret\n"
        "kv_flood_two: mov $1, %eax\n ret\n"
        ".section .edata,\"dr\"\n"
        ".balign 4\n"
        "kv_flood_dir: .long 0, 0, 0\n .rva kv_flood_name\n .long 1\n .long " KV_FLOOD_SLOTS "\n .long 0\n"
        " .rva kv_flood_slots\n .long 0, 0\n"
        "kv_flood_name: .asciz \"target_exportflood.exe\"\n"
        ".balign 4\n"
        "kv_flood_slots: .rept " KV_FLOOD_SLOTS "\n .rva kv_flood_one\n .endr\n"
        ".text\n");

extern "C" void kv_flood_two();

namespace {

uint8_t* g_Base = nullptr;

template <class T>
T* At(uint32_t rva) {
    return reinterpret_cast<T*>(g_Base + rva);
}

}  // namespace

int main(int argc, char** argv) {
    g_Base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
    Report("pid", GetCurrentProcessId());
    Report("exe", Narrow(ModulePath(nullptr)));
    auto* dos = At<IMAGE_DOS_HEADER>(0);
    auto* nt = At<IMAGE_NT_HEADERS>(uint32_t(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!d.VirtualAddress) Fail("no export table");
    auto* ed = At<IMAGE_EXPORT_DIRECTORY>(d.VirtualAddress);
    DWORD* slots = At<DWORD>(ed->AddressOfFunctions);
    const uint32_t total = ed->NumberOfFunctions;
    uint32_t n = argc > 1 ? uint32_t(strtoul(argv[1], nullptr, 10)) : 0;
    if (n > total) n = total;
    const DWORD other = DWORD(reinterpret_cast<uint8_t*>(&kv_flood_two) - g_Base);
    DWORD old;
    if (n && !VirtualProtect(slots, n * sizeof(DWORD), PAGE_READWRITE, &old)) Fail("VirtualProtect");
    for (uint32_t i = 0; i < n; ++i) slots[i] = other;
    if (n) VirtualProtect(slots, n * sizeof(DWORD), old, &old);
    Report("slots", total);
    Report("changed", n);
    ReadyAndWait();
    return 0;
}
