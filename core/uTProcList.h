// The process model and the worker-thread base of the scanner.
#pragma once

#include "Classes.h"
#include "uLog.h"

#include <cstdint>
#include <string>

class TProcess;

// ---------------------------------------------------------------------------
// Worker-thread base
// ---------------------------------------------------------------------------

// Base of every worker thread. Workers log, set the status text and move the
// progress bar only through the Q_ operations, which run the update on the
// window thread and return after it has run (an exception raised there is
// raised again in the worker); status texts and progress positions come at
// most a few per second (SetUpdateGap). One worker object holds one pending
// call: only the worker's own thread calls its Q_ operations.
class TCoreScanThread : public TThread {
public:
    using TThread::TThread;

    // kind 1 blue, 2 red, 3 green; any other kind writes nothing.
    void Q_FLog(int32_t CallType, const std::wstring& Fmt, const TVarRecArray& args);
    void Q_FLogBold(const std::wstring& Fmt, const TVarRecArray& args);
    void Q_SLogF(const std::wstring& Fmt, const TVarRecArray& args);
    void Q_SetPgBarMax(int32_t max);
    void Q_SetPgBarIndex(int32_t ind);

    // Set by the creator before Start(); not changed afterwards.
    TProcess* aProc = nullptr;  // not owned
    int32_t iFromMod = 0;
    int32_t iToMod = 0;

protected:
    // Shows the status text and progress position that the workers' Q_SLogF
    // and Q_SetPgBarIndex held back, before the thread ends.
    void DoTerminate() override;

    // Window-thread targets of the Q_ operations.
    void DoQ_Flog();
    void DoQ_FlogBold();
    void DoQ_SlogF();
    void DoQ_SetPgBarMax();
    void DoQ_SetPgBarIndex();

    // The pending marshalled call.
    std::wstring aFmt;
    TVarRecArray aargs;
    int32_t iCallType = 0;
    int32_t pgMax = 0;
    int32_t ind = 0;
};

// The least time between two status texts, and between two progress
// positions, that workers have shown by the window (200 ms; newer ones are
// held back meanwhile, Q_SLogF). Returns the previous gap; tests set 0 to see
// every text.
DWORD SetUpdateGap(DWORD ms);

// A line of kind CallType (as Q_FLog) through the worker when there is one,
// else straight to the log (tests, the window thread).
void QFLog(TCoreScanThread* t, int32_t CallType, const std::wstring& Fmt, const TVarRecArray& args);
// A bold line and a status text the same way.
void QFLogBold(TCoreScanThread* t, const std::wstring& Fmt, const TVarRecArray& args);
void QSLogF(TCoreScanThread* t, const std::wstring& Fmt, const TVarRecArray& args);

// ---------------------------------------------------------------------------
// Process model
// ---------------------------------------------------------------------------

#include <vector>

class TModList;
class THookList;
class TIntList;

// One running target process. Owns its module list, its findings and its
// thread-id list.
class TProcess {
public:
    TProcess();
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;

    bool b64 = false;      // 64-bit target (never on 32-bit Windows)
    bool bAccess = false;  // could be opened when the list was built
    uint32_t PID = 0;
    std::wstring Name;
    std::wstring Path;
    int32_t IconIndex = 0;
    TModList* ModList = nullptr;
    THookList* HookList = nullptr;
    TIntList* Threads = nullptr;  // sorted thread ids, duplicates ignored

    // Can still be opened for query, memory operation and read access.
    bool IsAlive();

    // 32-bit targets: the bytes [Address, Address + Size) in a new
    // VirtualAlloc block (release with VirtualFree), unreadable bytes zero;
    // nullptr when the process cannot be opened or has ended.
    void* Read(uint64_t Address, uint32_t Size);
    // The 32-bit value at Address, or 0xFFFFFFFF unless all four bytes were
    // read.
    uint32_t ReadDWORD(uint64_t Address);

    // Texts naming a target address (8-bit, system code page).
    std::string GetSymbolForAddress(int64_t Addr, bool bShort, bool bToggle, bool b64Address);
    std::string GetSymbolForAddressInternal(int64_t AddrInternal, int64_t Addr, bool bShort, bool bToggle,
                                            bool b64Address);

    // The hook scan (scan driver).
    void GetHooks(bool bPatches, bool bTables, bool bHWBP, TCoreScanThread* aThread);
};

// Owning list of the running processes; its one instance is g_ProcList.
class TProcList {
public:
    TProcList() = default;
    ~TProcList();
    TProcList(const TProcList&) = delete;
    TProcList& operator=(const TProcList&) = delete;

    int32_t Count() const { return static_cast<int32_t>(FList.size()); }
    TProcess* GetItem(int32_t Index) const { return FList.at(static_cast<size_t>(Index)); }
    TProcess* operator[](int32_t Index) const { return GetItem(Index); }
    int32_t Add(TProcess* p);  // takes ownership
    void Clear();
    std::vector<TProcess*>::const_iterator begin() const { return FList.begin(); }
    std::vector<TProcess*>::const_iterator end() const { return FList.end(); }

    TProcess* GetProcessByPID(uint32_t PID) const;
    // Rebuilds the list from the running system (window thread); false when
    // the processes cannot be enumerated.
    bool GetProcesses();

private:
    std::vector<TProcess*> FList;
};
