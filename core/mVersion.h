// Facts about the machine the scanner runs on (NT or not, version, 64-bit
// Windows, processor cores), gathered once at start-up into the gClasses
// globals, and the privilege switch of the scanner's own token.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// True on an NT system; fills the system-fact globals.
bool GetVersions();
// True when the process (opened with query-information access) does not run
// under WOW64. Combined with g_b64Bit by its callers.
bool Is64BitProcess(HANDLE hProcess);
// Enables or disables a privilege in the own token; true when it took effect.
bool NTSetPrivilege(const std::wstring& sPrivilege, bool bEnabled);
uint32_t AvailableProcessorCount();
uint32_t AvailableProcessorCoreCount();

// The version word of a process environment block's fields.
uint32_t ComposeVersionWord(uint32_t platformId, uint16_t buildNumber, uint32_t minorVersion,
                            uint32_t majorVersion);
// Name of a Windows version ("Windows 7"), empty when unknown.
std::wstring VersionName(uint32_t major, uint32_t minor);
// The version text; arch is a PROCESSOR_ARCHITECTURE_* value.
std::wstring BuildVersionString(uint32_t major, uint32_t minor, uint32_t cores, uint32_t coresHT,
                                uint16_t arch);

// --- Replaceable system layers (tests install scripted ones; nullptr
// restores the real one) ---

struct TCpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The processor identification and the affinity calls the core count makes.
class TProcessorAccess {
public:
    virtual ~TProcessorAccess() = default;
    // False when the instruction is not available.
    virtual bool Cpuid(uint32_t leaf, uint32_t subleaf, TCpuidRegs& r);
    virtual bool GetProcessAffinityMask(uint64_t& processMask, uint64_t& systemMask);
    // The previous mask, 0 on failure.
    virtual uint64_t SetThreadAffinityMask(uint64_t mask);
    virtual void Sleep0();
    virtual uint32_t SystemProcessorCount();
};
void SetProcessorAccess(TProcessorAccess* p);

// The token calls of NTSetPrivilege; they report failure through the thread's
// last error, as the system does.
class TTokenAccess {
public:
    virtual ~TTokenAccess() = default;
    virtual BOOL OpenProcessToken(DWORD access, HANDLE* token);
    virtual BOOL LookupPrivilegeValueW(const wchar_t* name, LUID* luid);
    virtual BOOL AdjustTokenPrivileges(HANDLE token, TOKEN_PRIVILEGES* newState, DWORD bufLen,
                                       TOKEN_PRIVILEGES* previous, DWORD* retLen);
    virtual BOOL CloseHandle(HANDLE h);
};
void SetTokenAccess(TTokenAccess* t);
