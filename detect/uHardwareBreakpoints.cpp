#include "uHardwareBreakpoints.h"

int32_t GetHardwareBreakpoints(TProcess*) { return 0; }
int32_t GetHardwareBreakpoints64(TProcess*, TCoreScanThread*) { return 0; }
