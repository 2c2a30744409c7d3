// Test target (to be filled): reports "key=value" lines ending with
// "ready=1", then waits for a line on stdin.
#include <windows.h>

#include "../common/TargetSupport.h"

int main() {
    targetsupport::Report("pid", GetCurrentProcessId());
    targetsupport::ReadyAndWait();
    return 0;
}
