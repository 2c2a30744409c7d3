// Helpers for tests that talk to the real 64-bit server: a raw pipe client,
// taking a reply section over, ending a server left from an earlier run, and
// a log sink that records the lines of the engine.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "VarnholdeWire.h"
#include "uLog.h"

// Ends whatever server holds the pipe now (a leftover of an earlier test) and
// waits until the pipe is gone.
void KillRunningServer();

// Whether a server holds the pipe now (busy counts).
bool ServerPipeExists();

// The running server's process id by its image name (connecting to its pipe
// would count as a client), or 0.
DWORD RunningServerPid();
// The console hosts started for a process (a console made for it has one,
// its child).
std::vector<DWORD> ConsoleHostsOf(DWORD pid);

// Waits until the server's pipe can be opened.
bool WaitForServerPipe(DWORD timeoutMs);

class TRawClient {
public:
    ~TRawClient() { Close(); }
    bool Open(DWORD timeoutMs = 10000);
    void Close();
    // Sends len bytes as one message and reads one reply message; false when
    // either fails (GetLastError tells).
    bool Send(const void* data, DWORD len, void* reply, DWORD replyLen, DWORD* got);
    // A whole request; the reply is zeroed first. False when the exchange
    // failed or the reply was not 24 bytes.
    bool Ask(const TRequest& req, TResponse& resp);
    HANDLE Handle() const { return FPipe; }

private:
    HANDLE FPipe = INVALID_HANDLE_VALUE;
};

TRequest MakeRequest(uint32_t type, uint32_t pid, int64_t addr = 0, int64_t para1 = 0);

// A reply section duplicated out of the server and mapped for reading.
class TTakenSection {
public:
    TTakenSection() = default;
    ~TTakenSection() { Release(); }
    TTakenSection(const TTakenSection&) = delete;
    TTakenSection& operator=(const TTakenSection&) = delete;
    bool Take(const TResponse& resp);
    void Release();
    const uint8_t* Data() const { return FView; }
    size_t Size() const { return FSize; }
    template <class T>
    const T* As() const {
        return reinterpret_cast<const T*>(FView);
    }

private:
    uint8_t* FView = nullptr;
    size_t FSize = 0;
};

struct TLoggedLine {
    std::wstring text;  // without the time stamp
    COLORREF colour;
    bool bold;
};

// Records log lines; installs itself for its lifetime. The thread that makes
// it is the window thread.
class TLogCapture : public TLogSink {
public:
    TLogCapture();
    ~TLogCapture() override;
    void AddLogLine(const std::wstring& text, COLORREF colour, bool bold) override;
    void SetStatusText(const std::wstring&) override {}
    void SetProgressPosition(int32_t) override {}
    void SetProgressMax(int32_t) override {}
    void StepProgress() override {}
    int32_t AddProcessIcon(HICON) override { return 0; }

    std::vector<TLoggedLine> Lines();
    // Lines that hold text.
    size_t Count(const std::wstring& text);
    std::wstring Dump();
    void Clear();

private:
    std::mutex FLock;
    std::vector<TLoggedLine> FLines;
};

class TTargetProcess;

// Checks through the running server's client functions on a hook target
// started in its "basic" mode; they fail the running test (wrap them in
// ASSERT_NO_FATAL_FAILURE). The thread list holds every thread the target
// reported:
void ExpectTargetThreadsListed(const TTargetProcess& target);
// The context of its "dr_tid" thread holds the debug registers it set.
void ExpectTargetDebugRegisters(const TTargetProcess& target);

// Lower-case copy, for comparing paths.
std::wstring Lower(std::wstring s);
// The output of a console program with its "\r\n" as "\n".
std::string NoCR(std::string s);
