// Test target that changes its own page protections while it is scanned
// (built 64-bit and 32-bit). Reports key=value lines ending with "ready=1".
//
// A thread flips a code page of this program in a loop, as a hook engine
// patches code: writable (PAGE_EXECUTE_READWRITE), one byte written (its own
// value), executable again (PAGE_EXECUTE_READ and PAGE_EXECUTE by turns).
// Each change checks that the page still had the protection this program set
// last; a change made by anyone else is counted. A page of its data holds a
// pattern behind PAGE_GUARD, which a read must neither trip nor leave off.
//
//   flip_page, guard_page   the two pages
//   guard_set               the guarded page's protection as set
//
// A line "stop" on stdin ends the flipping; it then reports
//   flips, foreign         changes made, and foreign protections seen
//   last, flip_now         the protection after the last change, and now
//   guard_now, guard_hits  the guarded page's protection now, and guard
//                          exceptions raised in this process
// and "stopped=1", then waits for another line.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "../common/TargetSupport.h"

namespace {

using namespace targetsupport;

constexpr size_t kPage = 0x1000;

alignas(kPage) uint8_t g_GuardBlock[3 * kPage];

std::atomic<bool> g_Stop{false};
std::atomic<long> g_GuardHits{0};
long g_Flips = 0, g_Foreign = 0;
DWORD g_Last = 0;
uint8_t* g_FlipPage = nullptr;

// Its page is the one that is flipped; it is never called.
__attribute__((noinline, used)) int FlipVictim(int x) { return x * 7 + 3; }

LONG CALLBACK CountGuards(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION) ++g_GuardHits;
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD Now(const void* p) {
    MEMORY_BASIC_INFORMATION mbi{};
    return VirtualQuery(p, &mbi, sizeof(mbi)) ? mbi.Protect : 0;
}

// One change to prot; counts it as foreign when the page did not have the
// protection it had right after the last change (the system reports a
// writable image page as copy-on-write).
void Protect(DWORD prot) {
    DWORD old = 0;
    if (!VirtualProtect(g_FlipPage, kPage, prot, &old)) Fail("VirtualProtect");
    if (old != g_Last) ++g_Foreign;
    g_Last = Now(g_FlipPage);
    ++g_Flips;
}

DWORD WINAPI FlipLoop(LPVOID) {
    volatile uint8_t* byte = g_FlipPage + (reinterpret_cast<uintptr_t>(&FlipVictim) & (kPage - 1));
    for (bool plain = true; !g_Stop.load(); plain = !plain) {
        Protect(PAGE_EXECUTE_READWRITE);
        *byte = *byte;
        Protect(plain ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
        SwitchToThread();
    }
    return 0;
}

// One line from stdin without its end; false once stdin has closed.
bool ReadLine(std::string& line) {
    line.clear();
    char c;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
    return false;
}

}  // namespace

int main() {
    Report("pid", GetCurrentProcessId());
    Report("exe", Narrow(ModulePath(nullptr)));
    AddVectoredExceptionHandler(1, CountGuards);

    g_FlipPage = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&FlipVictim) & ~uintptr_t(kPage - 1));
    g_Last = Now(g_FlipPage);
    uint8_t* guard = g_GuardBlock + kPage;
    for (size_t i = 0; i < kPage; ++i) guard[i] = ModelByte(i);
    DWORD old;
    if (!VirtualProtect(guard, kPage, PAGE_READWRITE | PAGE_GUARD, &old)) Fail("VirtualProtect guard");
    Report("flip_page", A(g_FlipPage));
    Report("guard_page", A(guard));
    Report("guard_set", Now(guard));

    HANDLE t = CreateThread(nullptr, 0, FlipLoop, nullptr, 0, nullptr);
    if (!t) Fail("CreateThread");
    Report("ready", 1);
    std::string line;
    while (ReadLine(line) && line != "stop") {
    }
    g_Stop = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    Report("flips", uint64_t(g_Flips));
    Report("foreign", uint64_t(g_Foreign));
    Report("last", g_Last);
    Report("flip_now", Now(g_FlipPage));
    Report("guard_now", Now(guard));
    Report("guard_hits", uint64_t(g_GuardHits.load()));
    Report("stopped", 1);
    ReadLine(line);
    return 0;
}
