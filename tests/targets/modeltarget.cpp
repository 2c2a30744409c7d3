// 64-bit target for the process and module model: reports as key=value lines
// on stdout, ending with "ready=1", then waits for a line on stdin.
//   pid, exe, tids           its id, image path and every thread id
//   modcount, mod.N          its loader list: 0xBASE|path (modsize.N: size)
//   buf (buf_size)           a filled read-write block (byte i = (i*7+3)&0xFF)
//   guard                    one page read-write + guard, filled like buf
//   edge                     a filled page followed by reserved pages
//   free                     an address in a free region
//   mapped, mapped_file      a view of a data file
//   exec, exec_guard         private executable pages, the second with guard
//   unlinked, unlinked_size  modelfix64.dll mapped as an image, not loaded
//   fix_base, fix_a, fix_b   modelfix64.dll loaded, and its two exports
#include <windows.h>

#include <string>
#include <vector>

#include "../common/TargetSupport.h"

namespace {

using namespace targetsupport;

void* Alloc(size_t size, DWORD finalProtect) { return AllocFilled(size, finalProtect, ModelByte); }

HANDLE g_Stop = nullptr;
DWORD WINAPI Idle(LPVOID) {
    WaitForSingleObject(g_Stop, INFINITE);
    return 0;
}

std::wstring BinDir() {
    const std::wstring s = ModulePath(nullptr);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

}  // namespace

int main() {
    Report("pid", GetCurrentProcessId());
    Report("exe", Narrow(ModulePath(nullptr)));

    const std::wstring fix = BinDir() + L"modelfix64.dll";
    HMODULE hFix = LoadLibraryW(fix.c_str());
    if (!hFix) Fail("LoadLibrary modelfix64.dll");
    Report("fix_base", A(hFix));
    Report("fix_a", A(reinterpret_cast<void*>(GetProcAddress(hFix, "ModelFixA"))));
    Report("fix_b", A(reinterpret_cast<void*>(GetProcAddress(hFix, "ModelFixB"))));

    // The same file mapped as an image: a module the loader does not list.
    void* img = MapImage(fix);
    auto* dos = static_cast<IMAGE_DOS_HEADER*>(img);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(static_cast<uint8_t*>(img) + dos->e_lfanew);
    Report("unlinked", A(img));
    Report("unlinked_size", (uint64_t(nt->OptionalHeader.SizeOfImage) + 0xFFF) & ~uint64_t(0xFFF));

    ReportModules(true);

    Report("buf", A(Alloc(0x3000, PAGE_READWRITE)));
    Report("buf_size", 0x3000);
    Report("guard", A(Alloc(0x1000, PAGE_READWRITE | PAGE_GUARD)));
    // One committed page followed by reserved ones.
    Report("edge", A(ReserveWithFirstPage(0x10000, 0x1000, ModelByte)));
    Report("exec", A(Alloc(0x1000, PAGE_EXECUTE_READ)));
    Report("exec_guard", A(Alloc(0x1000, PAGE_EXECUTE_READ | PAGE_GUARD)));

    MapTempFile(L"kvm", std::vector<uint8_t>(0x2000, 0x5A));

    g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 2; ++i)
        if (!CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr)) Fail("CreateThread");
    ReportThreadIds();

    // Last, so that nothing is placed there afterwards.
    Report("free", A(FreeAddress()));

    ReadyAndWait();
    return 0;
}
