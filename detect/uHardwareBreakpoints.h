// Hardware breakpoints: the debug registers of every thread of a target.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class TProcess;
class TCoreScanThread;

// A 32-bit target: reads each thread's context itself. Returns the count of
// findings added.
int32_t GetHardwareBreakpoints(TProcess* aproc);
// A 64-bit target: reads the contexts through the 64-bit server.
int32_t GetHardwareBreakpoints64(TProcess* aproc, TCoreScanThread* aThread);

namespace hwbp {

// The system's OpenThread of kernel32, bound by name when the program starts;
// nullptr on a system without it.
using TOpenThread = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
extern const TOpenThread pOpenThreadNT;

// The bound OpenThread, or 0 when it is missing.
HANDLE OpenThread(DWORD dwAccess, bool bInheritHandle, DWORD dwThreadID);
// Bit Bit (0 to 31) of I.
bool IsSet(uint32_t I, int32_t Bit);

// Register n (0 to 3) is armed by Dr7: its global or its local enable.
bool BreakpointEnabled(uint64_t dr7, int32_t n);
// The kind text of register n from its condition field in Dr7.
std::wstring BreakpointCondition(uint64_t dr7, int32_t n);

// The registers of one thread as read: Dr0 to Dr3 and Dr7.
struct TDebugRegisters {
    uint64_t Dr[4] = {0, 0, 0, 0};
    uint64_t Dr7 = 0;
};

// Adds one finding per armed register of thread tid, in register order, and
// returns how many. Called with no thread of the target held suspended: the
// symbol texts are made first, then each finding is added.
int32_t AddBreakpointHooks(TProcess* aproc, uint32_t tid, const TDebugRegisters& regs, bool b64);

}  // namespace hwbp
