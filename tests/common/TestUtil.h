// Helpers shared by the tests.
#pragma once

#include <windows.h>

#include <string>

// Folder of the running test program (the build's bin folder, where the
// server, the target programs and the fixture DLLs are too), with a trailing
// backslash.
std::wstring TestBinDir();
std::wstring BinPath(const std::wstring& fileName);

// A file's bytes ("" when it cannot be read), and writing them whole.
std::string ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& s);

// The temp folder, with a trailing backslash.
std::wstring TempDir();
// A name in the temp folder no other test program, and no other call in this
// one, gets: kv_<tag>_<pid>_<n><ext>.
std::wstring UniqueTempPath(const std::wstring& tag, const std::wstring& ext);

// The version block the system reports.
bool SystemVersion(OSVERSIONINFOW& vi);

// Waits until a process ends; true with its exit code when it did in time.
bool WaitProcessExit(HANDLE process, DWORD timeoutMs, DWORD* exitCode);

// Whether another process reads a 32-bit process's memory where the region
// walk says it lies: an i386 image stands at one of its image allocations.
// Not so where 32-bit programs run under an emulator that moves the guest
// space off the host's addresses: tests that read 32-bit targets assert it,
// so such a machine fails them with kWow64ReadsNote instead of a flood of
// wrong bytes.
bool Wow64MemoryReadable(DWORD pid);
extern const char* const kWow64ReadsNote;
