// Paths of processes and mapped files, file icons, local image mappings of
// module files, and WOW64 file-system redirection.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class TCoreScanThread;

// One drive letter and the first device target it names.
struct TDriveEntry {
    wchar_t Letter;
    std::wstring Target;  // as \Device\HarddiskVolume2
};

// The drive letters of the system with their device targets. Tests install
// a scripted table; nullptr restores the system's.
using TDriveTableFn = std::vector<TDriveEntry> (*)();
void SetDriveTable(TDriveTableFn fn);
std::vector<TDriveEntry> SystemDriveTable();
// The table in use: the scripted one when installed, else the system's.
// Asks the system each time: a walk over many names reads it once.
std::vector<TDriveEntry> DriveTable();

// A device path (\Device\HarddiskVolume2\x.dll) in drive-letter form, or
// empty when no drive's target is a prefix of it ending at a backslash or at
// the end. "\??\C:\x.dll" and "C:\x.dll" are taken as drive-letter paths.
std::wstring DeviceNameToFilePath(const wchar_t* FileName);
std::wstring DeviceNameToFilePathWith(const wchar_t* FileName, const std::vector<TDriveEntry>& drives);

// The three ways of finding a process's image path, tried in order.
struct TProcessPathFns {
    BOOL(WINAPI* QueryFullProcessImageNameW)(HANDLE, DWORD, LPWSTR, PDWORD) = nullptr;
    DWORD(WINAPI* GetProcessImageFileNameW)(HANDLE, LPWSTR, DWORD) = nullptr;
    DWORD(WINAPI* GetModuleFileNameExW)(HANDLE, HMODULE, LPWSTR, DWORD) = nullptr;
};
// The functions bound by name now (kernel32 first, then psapi).
TProcessPathFns BindProcessPathFns();
std::wstring GetProcessPathByHandle(HANDLE hProcess);
std::wstring GetProcessPathByHandleWith(HANDLE hProcess, const TProcessPathFns& fns);

// The full path of the own program file; empty when the system call fails.
std::wstring ProgramPath();

// The small shell icon of a file (owned by the caller), or nullptr.
HICON GetFileIcon(const std::wstring& FileName);

// Maps the file as an image into the own process. Returns the view's base,
// or nullptr after red lines (through aThread when given). hFile receives the
// opened file (INVALID_HANDLE_VALUE when it could not be opened); closing it
// is the caller's duty.
void* MapLocal(const std::wstring& ModPath, HANDLE& hFile, TCoreScanThread* aThread);
// Unmaps a view MapLocal returned; true on success.
bool UnmapLocal(void* base);

// Switches WOW64 file-system redirection of the calling thread off (true) or
// back to the state it had before the matching switch-off (false). Calls
// nest. Does nothing on 32-bit Windows. False only when something raised.
bool ChangeFSRedirection(bool bDisable);

// Redirection off for the life of the object, and back as it was when the
// object goes, also when an exception passes through its scope.
class TFsRedirectionOff {
public:
    TFsRedirectionOff() { ChangeFSRedirection(true); }
    ~TFsRedirectionOff() { ChangeFSRedirection(false); }
    TFsRedirectionOff(const TFsRedirectionOff&) = delete;
    TFsRedirectionOff& operator=(const TFsRedirectionOff&) = delete;
};

// The system's switch functions (bound by name on each call); tests install
// scripted ones, nullptr restores the system's.
struct TFsRedirectionFns {
    BOOL(WINAPI* Disable)(PVOID*) = nullptr;
    BOOL(WINAPI* Revert)(PVOID) = nullptr;
    BOOLEAN(WINAPI* Enable)(BOOLEAN) = nullptr;
};
TFsRedirectionFns BindFsRedirectionFns();
void SetFsRedirectionFns(const TFsRedirectionFns* fns);
