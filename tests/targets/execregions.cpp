// Target with many small executable regions (built 64-bit and 32-bit):
// reserves 2N pages and commits every other one PAGE_EXECUTE_READ, so each
// committed page is a private executable region of its own. Reports as
// key=value lines, ending with "ready=1", then waits for a line on stdin.
//
//   command line: N   number of regions (10 when absent)
//   count             regions made (N)
//   first             base of the first region
//   stride            distance from one region's base to the next
//   size              size of each region (one page)
#include <windows.h>

#include <cstdlib>

#include "../common/TargetSupport.h"

int main(int argc, char** argv) {
    using namespace targetsupport;
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
    if (n < 1) Fail("count");
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_t(n) * 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    if (!block) Fail("VirtualAlloc reserve");
    for (long i = 0; i < n; ++i)
        if (!VirtualAlloc(block + size_t(i) * 2 * page, page, MEM_COMMIT, PAGE_EXECUTE_READ)) Fail("VirtualAlloc commit");
    Report("count", uint64_t(n));
    Report("first", A(block));
    Report("stride", uint64_t(2 * page));
    Report("size", uint64_t(page));
    ReadyAndWait();
    return 0;
}
