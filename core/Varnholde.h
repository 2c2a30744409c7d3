// Client of the 64-bit server: starts and stops it, exchanges one request at a
// time over its pipe (and over a reading thread's lane of its own) and takes
// the reply sections over.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "VarnholdeWire.h"

class TCoreScanThread;

// Views handed to the callers of the queries; the caller unmaps them.
using PArrStuModule = x64MODULEENTRY32W*;
using PArrMemLayout = _x64MEMORY_BASIC_INFORMATION*;
using PArrThreadIDs = aThread*;
using PContext64 = TContext64*;

// Opens the server's pipe, starting the server beside the program first when
// there is none. True when the pipe is open.
bool StartServer();
// Closes the pipe and ends the server this program started; an exchange of
// another thread in progress gives up at once. True when a server process was
// terminated.
bool StopServer();
// One request and its reply, with one restart of the server when the pipe
// broke. True when a whole reply was received.
bool SendSrvMessage(const void* inbuf, int32_t inlen, void* outbuf, uint32_t outlen,
                    TCoreScanThread* aThread = nullptr);

// Each returns the server's count (records, bytes or the context size); the
// view or buffer is nullptr unless something can be read from it, and never
// holds fewer records or bytes than the result says.
int32_t QueryModules(uint32_t PID, PArrStuModule& ModArray, TCoreScanThread* aThread = nullptr);
int32_t QueryMemoryLayout(uint32_t PID, PArrMemLayout& MemArray, TCoreScanThread* aThread = nullptr);
// The regions of the allocation that starts at Addr (Addr != 0); the region
// at Addr alone when none starts there, none when it is free. -1 when the
// server gave no answer.
int32_t QueryAllocationLayout(uint32_t PID, int64_t Addr, PArrMemLayout& MemArray,
                              TCoreScanThread* aThread = nullptr);
// MemBuf: Size bytes from VirtualAlloc (free with VirtualFree, MEM_RELEASE);
// bytes the server could not read are 0.
int32_t QueryMemoryRead(uint32_t PID, int64_t Addr, uint32_t Size, void*& MemBuf,
                        TCoreScanThread* aThread = nullptr);
// The same read for a copy that is kept a while: MemBuf may instead be a
// private view of the reply; free it with FreeMemoryCopy either way.
int32_t QueryMemoryCopy(uint32_t PID, int64_t Addr, uint32_t Size, void*& MemBuf,
                        TCoreScanThread* aThread = nullptr);
void FreeMemoryCopy(void* MemBuf);
int32_t QueryThreads(uint32_t PID, PArrThreadIDs& TIDs, TCoreScanThread* aThread = nullptr);
int32_t QueryContext(uint32_t TID, PContext64& Context, TCoreScanThread* aThread = nullptr);

// A connection of the calling thread's own to the server the pipe is open
// to, for its memory reads while the lane lives: the server serves each
// connection on a thread of its own, so reads of several threads go on side
// by side instead of one after another over the shared pipe. With no trusted
// server running it is nothing; a read it cannot carry goes over the shared
// pipe, with its restart rule.
class TServerLane {
public:
    TServerLane();
    ~TServerLane();
    TServerLane(const TServerLane&) = delete;
    TServerLane& operator=(const TServerLane&) = delete;
    bool Open() const;

private:
    struct TState;
    std::unique_ptr<TState> F;
    void* FOuter;
};

// What the queries of one thread would show (log lines, boxes), held back
// while a TQueryLinesHeld lives on that thread, and shown when the holder
// chooses (on its own thread); dropped if never shown.
class TQueryLines {
public:
    TQueryLines();
    ~TQueryLines();
    TQueryLines(TQueryLines&&) noexcept;
    TQueryLines& operator=(TQueryLines&&) noexcept;
    void Show();

private:
    friend class TQueryLinesHeld;
    struct TItems;
    std::unique_ptr<TItems> FItems;
};

class TQueryLinesHeld {
public:
    explicit TQueryLinesHeld(TQueryLines& into);
    ~TQueryLinesHeld();
    TQueryLinesHeld(const TQueryLinesHeld&) = delete;
    TQueryLinesHeld& operator=(const TQueryLinesHeld&) = delete;

private:
    void* FOuter;
};

// Full path of the server program: "Varnholde.exe" beside this program unless
// set otherwise (an empty path restores that).
std::wstring ServerExePath();
void SetServerExePath(const std::wstring& path);

// How the unit shows its error boxes (ownerless MessageBoxW with an error icon
// by default; nullptr restores that).
using TServerMessageBox = void (*)(const std::wstring& text, const std::wstring& caption);
void SetServerMessageBox(TServerMessageBox fn);

// Process id of the server at the other end of the pipe, 0 when not
// connected.
uint32_t ConnectedServerPID();

// The longest one exchange with the server may take (30 s unless set; 0
// restores that). A server that does not answer in time counts as dead.
void SetServerExchangeLimit(DWORD ms);
