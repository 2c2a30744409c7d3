// Relocation-flood target: writes three DLLs whose relocation table is one
// block of 64 MB naming the same 16 pointer slots over and over, all with the
// same preferred base so that the loader moves at least two of them, loads
// them, and changes one slot of each in its own memory. Reports, as
// "key=value" lines ending with "ready=1":
//   dlls            how many were loaded
//   dll<i>          base of DLL i
//   dll<i>_size     its SizeOfImage
//   dll<i>_hook     the changed slot (a relocation hook a scan must find)
// The mode word "<count>x<MB>" changes the number and the table size.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/CraftedDll.h"
#include "../common/TargetSupport.h"

using namespace targetsupport;

int main(int argc, char** argv) {
    int count = 3;
    uint32_t mb = 64;
    if (argc > 1) std::sscanf(argv[1], "%dx%u", &count, &mb);
    Report("pid", GetCurrentProcessId());
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    CraftedDll d;
    d.x64 = sizeof(void*) == 8;
    d.withImports = false;
    d.relocBytes = mb << 20;
    const std::vector<uint8_t> file = d.File();
    std::vector<std::wstring> paths;
    for (int i = 0; i < count; ++i) {
        const std::wstring path = std::wstring(tmp) + L"kv_relocflood_" + std::to_wstring(GetCurrentProcessId()) +
                                  L"_" + std::to_wstring(i) + L".dll";
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) Fail("CreateFile");
        DWORD n = 0;
        const bool ok = WriteFile(h, file.data(), DWORD(file.size()), &n, nullptr) && n == file.size();
        CloseHandle(h);
        if (!ok) Fail("WriteFile");
        paths.push_back(path);
        auto* base = reinterpret_cast<uint8_t*>(LoadLibraryW(path.c_str()));
        if (!base) Fail("LoadLibrary " + Narrow(path));
        const std::string key = "dll" + std::to_string(i);
        Report(key, A(base));
        Report(key + "_size", d.ImageSize());
        // Slot 3 leads 16 bytes further than the loader left it.
        uint8_t* slot = base + CraftedDll::kSlotTable + 3 * d.PointerSize();
        DWORD old = 0;
        if (!VirtualProtect(slot, 8, PAGE_EXECUTE_READWRITE, &old)) Fail("VirtualProtect");
        if (d.x64)
            *reinterpret_cast<uint64_t*>(slot) += 0x10;
        else
            *reinterpret_cast<uint32_t*>(slot) += 0x10;
        VirtualProtect(slot, 8, old, &old);
        Report(key + "_hook", A(slot));
    }
    Report("dlls", uint64_t(count));
    ReadyAndWait();
    for (const auto& p : paths) {
        FreeLibrary(GetModuleHandleW(p.c_str()));
        DeleteFileW(p.c_str());
    }
    return 0;
}
