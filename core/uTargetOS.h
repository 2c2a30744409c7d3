// The operating-system calls that list and read target processes, behind one
// replaceable object: real by default, scripted by tests for what the test
// machine cannot produce (system processes, 32-bit targets, odd regions).
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <string>

class TCoreScanThread;

class TTargetOS {
public:
    virtual ~TTargetOS() = default;

    virtual DWORD CurrentProcessId();
    virtual BOOL EnumProcs(DWORD* pids, DWORD cb, DWORD* needed);
    virtual HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
    virtual BOOL CloseHandle(HANDLE h);

    virtual HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
    virtual BOOL Thread32First(HANDLE snap, THREADENTRY32* te);
    virtual BOOL Thread32Next(HANDLE snap, THREADENTRY32* te);
    virtual BOOL Module32FirstW(HANDLE snap, MODULEENTRY32W* me);
    virtual BOOL Module32NextW(HANDLE snap, MODULEENTRY32W* me);

    // Addresses are 64-bit; a 32-bit build refuses those above 4 GB with
    // ERROR_INVALID_PARAMETER.
    virtual SIZE_T VirtualQueryEx(HANDLE h, uint64_t addr, MEMORY_BASIC_INFORMATION* mbi, SIZE_T len);
    virtual BOOL VirtualProtectEx(HANDLE h, uint64_t addr, SIZE_T size, DWORD prot, DWORD* oldProt);
    // NTSTATUS; 0 is success.
    virtual LONG NtReadVirtualMemory(HANDLE h, uint64_t addr, void* buf, SIZE_T size, SIZE_T* done);
    virtual DWORD MappedFileName(HANDLE h, uint64_t addr, wchar_t* buf, DWORD chars);

    // The api-set map of the scanner's own process (read in place) and the
    // number of bytes readable from it; nullptr when there is none.
    virtual const void* ApiSetMap(size_t* size);

    // An error box without owner window (MessageBoxW).
    virtual int ErrorBox(const wchar_t* text, const wchar_t* caption);

    // Services of other units that these listers call with target handles.
    virtual std::wstring ProcessPath(HANDLE hProcess);
    virtual bool Is64BitProcess(HANDLE hProcess);
    virtual HICON FileIcon(const std::wstring& path);

    // The server queries: record count, view set to the records (the wire
    // records of the server protocol) or nullptr. Views are released with
    // ReleaseView.
    virtual int32_t QueryThreads(DWORD pid, const void** view, TCoreScanThread* t);
    virtual int32_t QueryModules(DWORD pid, const void** view, TCoreScanThread* t);
    virtual int32_t QueryMemoryLayout(DWORD pid, const void** view, TCoreScanThread* t);
    virtual void ReleaseView(const void* view);
    // How many records of recSize bytes a view returned by a query holds.
    virtual size_t ViewCapacity(const void* view, size_t recSize);
};

// The object in use (the real one unless a test installed another).
TTargetOS& TargetOS();
// Installs os (nullptr: the real one again); returns the previous object.
TTargetOS* SetTargetOS(TTargetOS* os);

// Number of records of recSize bytes readable from p within its allocation
// in the scanner's own process (0 for nullptr or an unreadable p).
size_t LocalReadableRecords(const void* p, size_t recSize);
