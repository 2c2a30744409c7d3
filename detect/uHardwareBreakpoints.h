// Hardware breakpoints: the debug registers of every thread of a target.
#pragma once

#include <cstdint>

class TProcess;
class TCoreScanThread;

// A 32-bit target: reads each thread's context itself. Returns the count of
// findings added.
int32_t GetHardwareBreakpoints(TProcess* aproc);
// A 64-bit target: reads the contexts through the 64-bit server.
int32_t GetHardwareBreakpoints64(TProcess* aproc, TCoreScanThread* aThread);
