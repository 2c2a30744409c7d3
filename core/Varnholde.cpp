#include "Varnholde.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gClasses.h"
#include "uLog.h"
#include "uProcessUtils.h"
#include "uTProcList.h"
#include "uTargetOS.h"

namespace {

HANDLE hServerProc = nullptr;
HANDLE hPipe2Server = nullptr;
// The server at the other end of the pipe, checked when the pipe was opened,
// and a handle to it for taking its sections over (held, so that its id
// names no other process while the pipe is open).
uint32_t g_ServerPid = 0;
HANDLE g_ServerDup = nullptr;
// Whole queries, and the start and stop of the server. Re-entrant: an
// exchange restarts the server with the lock held.
std::recursive_mutex csPipe2Server;

std::wstring g_ServerPath;
TServerMessageBox g_MessageBox = nullptr;

// How long a restart waits for the old server to end, and for a busy pipe.
constexpr DWORD kServerEndWaitMs = 5000;
constexpr DWORD kBusyPipeWaitMs = 5000;
// The longest an exchange may take; the largest legitimate reply comes far
// sooner.
constexpr DWORD kDefaultExchangeLimitMs = 30000;
std::atomic<DWORD> g_ExchangeLimitMs{kDefaultExchangeLimitMs};

// Completion of the pipe's overlapped I/O (one exchange at a time, under the
// lock).
HANDLE IoEvent() {
    static const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return h;
}
// Set while StopServer waits for the lock: an exchange in progress gives up
// at once instead of holding the stop (and the window's close) up.
HANDLE AbortEvent() {
    static const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return h;
}
bool Aborting() { return WaitForSingleObject(AbortEvent(), 0) == WAIT_OBJECT_0; }
// Counts the stops asked for: an exchange that a stop overlapped failed
// because of it, however its wait ended.
std::atomic<unsigned> g_Stops{0};

// Lines and boxes are formatted under the lock but shown only after it is
// released: a worker's log call waits for the window thread, which may itself
// be waiting for this lock.
struct TPending {
    enum Kind { kLog, kLogBold, kLogB, kRed, kBlue, kWorker, kBox } kind;
    std::wstring text;
    std::wstring caption;
    TCoreScanThread* worker = nullptr;
};
// Plain pointers only: thread_local objects with destructors are not safe at
// thread exit in every run time.
thread_local std::vector<TPending>* t_pending = nullptr;
thread_local int t_depth = 0;
// Where this thread's lines go instead of being shown, while a
// TQueryLinesHeld lives on it.
thread_local std::vector<TPending>* t_hold = nullptr;

void Emit(std::vector<TPending>& items) {
    for (auto& p : items) {
        try {
            switch (p.kind) {
                case TPending::kLog: Log(p.text); break;
                case TPending::kLogBold: LogBold(p.text); break;
                case TPending::kLogB: LogB(p.text); break;
                case TPending::kRed: FLogR(L"%s", GA(p.text)); break;
                case TPending::kBlue: FLogB(L"%s", GA(p.text)); break;
                case TPending::kWorker: p.worker->Q_FLog(2, L"%s", GA(p.text)); break;
                case TPending::kBox:
                    if (g_MessageBox)
                        g_MessageBox(p.text, p.caption);
                    else
                        MessageBoxW(nullptr, p.text.c_str(), p.caption.c_str(), MB_ICONERROR);
                    break;
            }
        } catch (...) {
            // A log line that cannot be written must not take the query down.
        }
    }
}

// The shared pipe's lock, and the scope of the lines formatted under it.
// Without the pipe (a lane's exchange) only the lines.
class TPipeLock {
public:
    explicit TPipeLock(bool pipe = true) : FPipe(pipe) {
        if (FPipe) csPipe2Server.lock();
        if (t_depth++ == 0) t_pending = new std::vector<TPending>;
    }
    ~TPipeLock() {
        if (--t_depth == 0) {
            std::unique_ptr<std::vector<TPending>> items(t_pending);
            t_pending = nullptr;
            if (FPipe) csPipe2Server.unlock();
            if (t_hold)
                t_hold->insert(t_hold->end(), std::make_move_iterator(items->begin()),
                               std::make_move_iterator(items->end()));
            else
                Emit(*items);
        } else if (FPipe) {
            csPipe2Server.unlock();
        }
    }
    TPipeLock(const TPipeLock&) = delete;
    TPipeLock& operator=(const TPipeLock&) = delete;

private:
    bool FPipe;
};

void Pend(TPending::Kind kind, std::wstring text, TCoreScanThread* worker = nullptr) {
    t_pending->push_back(TPending{kind, std::move(text), {}, worker});
}
void PendBox(const wchar_t* text) { t_pending->push_back(TPending{TPending::kBox, text, L"Error", nullptr}); }
// A failure line: through the worker when there is one, else red.
void PendW(TCoreScanThread* aT, const wchar_t* fmt, const TVarRecArray& args) {
    std::wstring text = Format(fmt, args);
    if (aT)
        Pend(TPending::kWorker, std::move(text), aT);
    else
        Pend(TPending::kRed, std::move(text));
}

bool PipeOpen() { return hPipe2Server && hPipe2Server != INVALID_HANDLE_VALUE; }

// Opens the client end; a pipe whose instances are all busy is waited for
// (bounded) rather than taken for a missing server.
HANDLE OpenPipe(DWORD& err) {
    const DWORD start = GetTickCount();
    for (;;) {
        // Identification only: whoever owns the pipe may not act as us.
        // Overlapped, so that no exchange waits longer than its limit.
        HANDLE h = CreateFileW(kvwire::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h != INVALID_HANDLE_VALUE || err != ERROR_PIPE_BUSY) return h;
        const DWORD spent = GetTickCount() - start;
        if (spent >= kBusyPipeWaitMs) return h;
        WaitNamedPipeW(kvwire::kPipeName, kBusyPipeWaitMs - spent);
    }
}

uint32_t PipeServerPid() {
    ULONG pid = 0;
    if (!PipeOpen() || !GetNamedPipeServerProcessId(hPipe2Server, &pid)) return 0;
    return pid;
}

// A path as the file system names it, for comparing two of them.
std::wstring CanonicalPath(const std::wstring& path) {
    std::wstring full(MAX_PATH * 4, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    std::wstring longer(MAX_PATH * 4, L'\0');
    n = GetLongPathNameW(full.c_str(), longer.data(), DWORD(longer.size()));
    if (n == 0 || n >= longer.size()) return full;
    longer.resize(n);
    return longer;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    const std::wstring ca = CanonicalPath(a), cb = CanonicalPath(b);
    return !ca.empty() && ca.size() == cb.size() &&
           CompareStringOrdinal(ca.c_str(), int(ca.size()), cb.c_str(), int(cb.size()), TRUE) == CSTR_EQUAL;
}

std::wstring ImageOfProcess(uint32_t pid) {
    HANDLE proc = pid ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
    if (!proc) return L"";
    std::wstring buf(MAX_PATH * 4, L'\0');
    DWORD len = DWORD(buf.size());
    const bool ok = QueryFullProcessImageNameW(proc, 0, buf.data(), &len) != 0;
    CloseHandle(proc);
    if (!ok) return L"";
    buf.resize(len);
    return buf;
}

bool StopServerLocked(bool waitForEnd) {
    // The server ends by itself when its client's pipe closes; a restart
    // waits for that, so the new server does not find the old one's mutex.
    HANDLE waitOn = nullptr;
    if (waitForEnd && !hServerProc) {
        if (uint32_t pid = PipeServerPid()) waitOn = OpenProcess(SYNCHRONIZE, FALSE, pid);
    }
    if (PipeOpen()) CloseHandle(hPipe2Server);
    hPipe2Server = nullptr;
    g_ServerPid = 0;
    if (g_ServerDup) CloseHandle(g_ServerDup);
    g_ServerDup = nullptr;
    bool result = false;
    if (hServerProc) {
        result = TerminateProcess(hServerProc, 0) != 0;
        if (waitForEnd) WaitForSingleObject(hServerProc, kServerEndWaitMs);
        CloseHandle(hServerProc);
        hServerProc = nullptr;
    }
    if (waitOn) {
        WaitForSingleObject(waitOn, kServerEndWaitMs);
        CloseHandle(waitOn);
    }
    Pend(TPending::kLogB, L"Stopping Server...");
    return result;
}

// Whether the open pipe is served by the server program beside us (the full
// image path compared), also when someone else started it; otherwise it is
// closed, reported in red and with the box, and nothing is asked through it.
bool TrustPipe() {
    const uint32_t pid = PipeServerPid();
    const std::wstring image = ImageOfProcess(pid);
    const std::wstring expected = ServerExePath();
    if (!image.empty() && SamePath(image, expected)) {
        g_ServerPid = pid;
        if (g_ServerDup) CloseHandle(g_ServerDup);
        g_ServerDup = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
        return true;
    }
    CloseHandle(hPipe2Server);
    hPipe2Server = INVALID_HANDLE_VALUE;
    g_ServerPid = 0;
    Pend(TPending::kRed, Format(L"Refusing x64 Server-Pipe of process [%d] (%s): the server is %s",
                                GA(int(pid), image.empty() ? std::wstring(L"?") : image, expected)));
    PendBox(L"Unable to connect to x64 Server-Pipe");
    return false;
}

bool StartServerLocked() {
    DWORD err = 0;
    g_ServerPid = 0;
    hPipe2Server = OpenPipe(err);
    if (PipeOpen()) {
        Pend(TPending::kLog, Format(L"Pipe \"%s\" already exists?!", GA(kvwire::kPipeName)));
        if (!TrustPipe()) return false;
        Pend(TPending::kLogBold, L"Found named pipe for x64 transactions. Trying to use it...");
        return true;
    }
    // Still busy after the wait: a server is there, a second one would only
    // count down and leave us holding the wrong process.
    if (err == ERROR_PIPE_BUSY) {
        Pend(TPending::kRed, Format(L"Unable to connect to x64 Server-Pipe! [%d: %s]", GA(int(err), SysErrorMessage(err))));
        PendBox(L"Unable to connect to x64 Server-Pipe");
        return false;
    }

    // By its full path only: a search would also look in the current folder.
    const std::wstring path = ServerExePath();
    std::wstring cmdLine = L"\"" + path + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // No handles inherited: the server runs with more rights than we give it.
    // Detached: no console is made for it (nor is ours shared), so its
    // progress lines cost nothing; without one it writes none.
    if (!CreateProcessW(path.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                        &pi)) {
        err = GetLastError();
        Pend(TPending::kRed, Format(L"Unable to start x64 Server-Process! [%d: %s]", GA(int(err), SysErrorMessage(err))));
        PendBox(L"Unable to start x64 Server-Process");
        return false;
    }
    hServerProc = pi.hProcess;
    CloseHandle(pi.hThread);

    Sleep(1000);
    hPipe2Server = OpenPipe(err);
    for (int retry = 0; !PipeOpen() && retry < 3; ++retry) {
        Sleep(200);
        hPipe2Server = OpenPipe(err);
    }
    if (!PipeOpen()) {
        Pend(TPending::kRed, Format(L"Unable to connect to x64 Server-Pipe! [%d: %s]", GA(int(err), SysErrorMessage(err))));
        PendBox(L"Unable to connect to x64 Server-Pipe");
        StopServerLocked(false);
        return false;
    }
    if (!TrustPipe()) {
        StopServerLocked(false);
        return false;
    }
    // Another scanner's server got the pipe first (ours found it taken): use
    // that one; ours ends.
    if (GetProcessId(hServerProc) != g_ServerPid) {
        TerminateProcess(hServerProc, 0);
        CloseHandle(hServerProc);
        hServerProc = nullptr;
    }
    Pend(TPending::kBlue, Format(L"Successfully connected to x64 Server-Pipe (Handle: %.08x)",
                                 GA(uint32_t(uintptr_t(hPipe2Server)))));
    return true;
}

enum class TExchange { Ok, Broken, Refused, Aborted };

// Ends one overlapped operation on the pipe: its result, or false with err
// set. Past the deadline, or when a stop asks for it, the operation is
// cancelled (err WAIT_TIMEOUT or ERROR_OPERATION_ABORTED) and aborted is set.
bool FinishIo(HANDLE pipe, BOOL started, OVERLAPPED& ov, DWORD deadline, DWORD& got, DWORD& err, bool& aborted) {
    aborted = false;
    if (!started) {
        err = GetLastError();
        if (err != ERROR_IO_PENDING) return false;
        const DWORD now = GetTickCount();
        const DWORD left = int32_t(deadline - now) > 0 ? deadline - now : 0;
        HANDLE hs[2] = {ov.hEvent, AbortEvent()};
        const DWORD w = WaitForMultipleObjects(2, hs, FALSE, left);
        if (w != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, &got, TRUE);
            err = w == WAIT_OBJECT_0 + 1 ? DWORD(ERROR_OPERATION_ABORTED) : DWORD(WAIT_TIMEOUT);
            aborted = err == ERROR_OPERATION_ABORTED;
            return false;
        }
    }
    if (GetOverlappedResult(pipe, &ov, &got, FALSE)) return true;
    err = GetLastError();
    return false;
}

// One request and its reply over a pipe whose I/O completes on event.
TExchange Exchange(HANDLE pipe, HANDLE event, const void* inbuf, int32_t inlen, void* outbuf, uint32_t outlen,
                   DWORD& err) {
    if (Aborting()) {
        err = ERROR_OPERATION_ABORTED;
        return TExchange::Aborted;
    }
    const DWORD deadline = GetTickCount() + g_ExchangeLimitMs.load();
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD got = 0;
    bool aborted = false;
    const BOOL started = TransactNamedPipe(pipe, const_cast<void*>(inbuf), DWORD(inlen), outbuf, outlen, &got, &ov);
    if (FinishIo(pipe, started, ov, deadline, got, err, aborted)) {
        if (got == outlen) return TExchange::Ok;
        err = ERROR_INVALID_DATA;  // a short reply is no reply
        return TExchange::Refused;
    }
    if (aborted) return TExchange::Aborted;
    if (err != ERROR_MORE_DATA) return TExchange::Broken;
    // A longer reply than asked for: drain it so the next exchange starts on
    // a message boundary, and keep none of it.
    uint8_t scratch[512];
    for (;;) {
        ov = OVERLAPPED{};
        ov.hEvent = event;
        DWORD n = 0, e = 0;
        const BOOL readStarted = ReadFile(pipe, scratch, sizeof(scratch), &n, &ov);
        if (FinishIo(pipe, readStarted, ov, deadline, n, e, aborted)) {
            err = ERROR_MORE_DATA;
            return TExchange::Refused;
        }
        if (aborted) {
            err = e;
            return TExchange::Aborted;
        }
        if (e != ERROR_MORE_DATA) {
            err = e;
            return TExchange::Broken;
        }
    }
}

bool SendSrvMessageLocked(const void* inbuf, int32_t inlen, void* outbuf, uint32_t outlen, TCoreScanThread* aT) {
    if (!g_b64Bit || inlen < 0) return false;
    for (int attempt = 0;; ++attempt) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!Aborting() && !SetNamedPipeHandleState(hPipe2Server, &mode, nullptr, nullptr)) {
            const DWORD e = GetLastError();
            PendW(aT, L"Unable to set transaction State for pipe! [%d: %s]", GA(int(e), SysErrorMessage(e)));
        }
        DWORD err = 0;
        const TExchange r = Exchange(hPipe2Server, IoEvent(), inbuf, inlen, outbuf, outlen, err);
        if (r == TExchange::Ok) return true;
        PendW(aT, L"Unable to complete transaction with pipe! [%d: %s]", GA(int(err), SysErrorMessage(err)));
        // A stop is waiting: no restart behind its back.
        if (r == TExchange::Refused || r == TExchange::Aborted) return false;
        StopServerLocked(true);
        if (!StartServerLocked() || attempt > 0) return false;
    }
}

// The reply must come from the server at the other end of our pipe, whose
// image was checked when the pipe was opened: the handle is duplicated out of
// that process.
bool TrustedServer(uint32_t srvPid, TCoreScanThread* aT) {
    const bool ok = srvPid != 0 && srvPid == g_ServerPid;
    if (!ok) PendW(aT, L"Reply from unexpected server process [%d] (pipe server [%d])", GA(int(srvPid), int(g_ServerPid)));
    return ok;
}

// Takes the server's handle over, out of server (a handle to the process).
HANDLE DupFrom(HANDLE server, HANDLE aHandle, TCoreScanThread* aT) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(server, aHandle, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        const DWORD e = GetLastError();
        PendW(aT, L"Unable to duplicate shared section handle! [%d: %s]", GA(int(e), SysErrorMessage(e)));
        return nullptr;
    }
    return dup;
}

HANDLE DupHandle(uint32_t PID, HANDLE aHandle, TCoreScanThread* aT) {
    if (PID == g_ServerPid && g_ServerDup) return DupFrom(g_ServerDup, aHandle, aT);
    HANDLE proc = OpenProcess(PROCESS_DUP_HANDLE, FALSE, PID);
    if (!proc) return nullptr;
    HANDLE dup = DupFrom(proc, aHandle, aT);
    CloseHandle(proc);
    return dup;
}

// RESP_CODE as the queries return it: a count, 0, or -1 for anything that
// cannot be one.
int32_t RespCount(const TResponse& resp) {
    const int32_t n = int32_t(resp.RESP_CODE);
    return n < 0 ? -1 : n;
}

// Whether the reply hands a section: a failed command hands none, and
// nothing of the server's is taken over, whatever its handle field holds.
// Reported as the failed take-over it stands for.
bool HandsSection(const TResponse& resp, TCoreScanThread* aT) {
    if (int32_t(resp.RESP_CODE) != -1 && uint32_t(resp.MAPPING_HANDLE) != 0) return true;
    PendW(aT, L"Unable to duplicate shared section handle! [%d: %s]",
          GA(int(ERROR_INVALID_HANDLE), SysErrorMessage(ERROR_INVALID_HANDLE)));
    return false;
}

// Sends the request and takes the section over: the duplicated handle, or
// nullptr when there is nothing to take.
HANDLE Query(TRequest& req, TResponse& resp, TCoreScanThread* aT) {
    memset(&resp, 0, sizeof(resp));
    if (!SendSrvMessageLocked(&req, sizeof(req), &resp, sizeof(resp), aT)) return nullptr;
    if (!TrustedServer(resp.SRVPID, aT) || !HandsSection(resp, aT)) return nullptr;
    return DupHandle(resp.SRVPID, reinterpret_cast<HANDLE>(uintptr_t(uint32_t(resp.MAPPING_HANDLE))), aT);
}

// A thread's own connection to the server (see TServerLane).
struct TLane {
    HANDLE pipe = nullptr;
    HANDLE event = nullptr;
    HANDLE server = nullptr;
    uint32_t serverPid = 0;

    void Close() {
        if (pipe) CloseHandle(pipe);
        if (event) CloseHandle(event);
        if (server) CloseHandle(server);
        pipe = event = server = nullptr;
        serverPid = 0;
    }
};
thread_local TLane* t_lane = nullptr;

// The request over the calling thread's lane. True when the lane answered
// (section: the reply's, or nullptr for a failed command); false when it
// could not, and it is closed: the caller asks over the shared pipe, which
// reports and restarts as it does for every query.
bool LaneQuery(TLane& lane, TRequest& req, TResponse& resp, HANDLE& section, TCoreScanThread* aT) {
    section = nullptr;
    if (!lane.pipe) return false;
    memset(&resp, 0, sizeof(resp));
    DWORD err = 0;
    const unsigned stops = g_Stops.load();
    const TExchange r = Exchange(lane.pipe, lane.event, &req, sizeof(req), &resp, sizeof(resp), err);
    if (r != TExchange::Ok && (r == TExchange::Aborted || g_Stops.load() != stops)) {
        // A stop came meanwhile (this exchange holds no lock that would have
        // made it wait): the read fails as it would over the shared pipe,
        // and nothing restarts the server behind the stop's back.
        err = ERROR_OPERATION_ABORTED;
        PendW(aT, L"Unable to complete transaction with pipe! [%d: %s]", GA(int(err), SysErrorMessage(err)));
        lane.Close();
        return true;
    }
    if (r != TExchange::Ok || resp.SRVPID != lane.serverPid) {
        lane.Close();
        return false;
    }
    if (HandsSection(resp, aT))
        section = DupFrom(lane.server, reinterpret_cast<HANDLE>(uintptr_t(uint32_t(resp.MAPPING_HANDLE))), aT);
    return true;
}

// The four list queries. recSize is the size of one record; a context is one
// record of CONTEXT64_SIZE bytes whose count is that size.
int32_t ListQuery(uint32_t cmd, uint32_t id, void*& view, DWORD access, const wchar_t* failText, size_t recSize,
                  TCoreScanThread* aT, int64_t addr = 0, bool* answered = nullptr) {
    view = nullptr;
    if (answered) *answered = false;
    TPipeLock lock;
    TRequest req{};
    req._type = cmd;
    req.PID = id;
    req.ADDR = addr;
    TResponse resp;
    HANDLE section = Query(req, resp, aT);
    if (!section) return 0;
    if (answered) *answered = true;
    int32_t result = RespCount(resp);
    if (result > 0) {
        void* v = MapViewOfFile(section, access, 0, 0, 0);
        if (!v) {
            const DWORD e = GetLastError();
            PendW(aT, failText, GA(int(id), int(e), SysErrorMessage(e)));
        } else {
            // Never promise the caller more records than the view holds.
            const size_t room = LocalReadableRecords(v, recSize);
            const size_t want = cmd == CMD_QUERY_CONTEXT ? (uint32_t(result) == CONTEXT64_SIZE ? 1 : SIZE_MAX)
                                                         : size_t(uint32_t(result));
            if (want > room) {
                PendW(aT, L"Server reply for [%d] does not fit its section (%d, room for %d)",
                      GA(int(id), result, int(room)));
                if (cmd == CMD_QUERY_CONTEXT || room == 0) {
                    UnmapViewOfFile(v);
                    v = nullptr;
                    result = 0;
                } else {
                    result = int32_t(room);
                }
            }
            view = v;
        }
    }
    CloseHandle(section);
    return result;
}

}  // namespace

std::wstring ServerExePath() {
    {
        std::lock_guard<std::recursive_mutex> g(csPipe2Server);
        if (!g_ServerPath.empty()) return g_ServerPath;
    }
    // Beside the scanner; without a program path the bare name.
    const std::wstring p = ProgramPath();
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"Varnholde.exe";
}

void SetServerExePath(const std::wstring& path) {
    std::lock_guard<std::recursive_mutex> g(csPipe2Server);
    g_ServerPath = path;
}

void SetServerMessageBox(TServerMessageBox fn) {
    std::lock_guard<std::recursive_mutex> g(csPipe2Server);
    g_MessageBox = fn;
}

uint32_t ConnectedServerPID() {
    std::lock_guard<std::recursive_mutex> g(csPipe2Server);
    return PipeOpen() ? g_ServerPid : 0;
}

void SetServerExchangeLimit(DWORD ms) { g_ExchangeLimitMs = ms ? ms : kDefaultExchangeLimitMs; }

bool StartServer() {
    TPipeLock lock;
    return StartServerLocked();
}

bool StopServer() {
    ++g_Stops;
    SetEvent(AbortEvent());
    TPipeLock lock;
    const bool result = StopServerLocked(false);
    ResetEvent(AbortEvent());
    return result;
}

bool SendSrvMessage(const void* inbuf, int32_t inlen, void* outbuf, uint32_t outlen, TCoreScanThread* aThread) {
    TPipeLock lock;
    return SendSrvMessageLocked(inbuf, inlen, outbuf, outlen, aThread);
}

int32_t QueryModules(uint32_t PID, PArrStuModule& ModArray, TCoreScanThread* aThread) {
    void* v;
    const int32_t r = ListQuery(CMD_QUERY_MODULES, PID, v, FILE_MAP_ALL_ACCESS,
                                L"Unable to obtain module-list for [%d] [%d: %s]", sizeof(x64MODULEENTRY32W), aThread);
    ModArray = static_cast<PArrStuModule>(v);
    return r;
}

int32_t QueryMemoryLayout(uint32_t PID, PArrMemLayout& MemArray, TCoreScanThread* aThread) {
    void* v;
    const int32_t r = ListQuery(CMD_QUERY_MEMORY_LAYOUT, PID, v, FILE_MAP_READ,
                                L"Unable to obtain memory-layout for [%d] [%d: %s]",
                                sizeof(_x64MEMORY_BASIC_INFORMATION), aThread);
    MemArray = static_cast<PArrMemLayout>(v);
    return r;
}

int32_t QueryAllocationLayout(uint32_t PID, int64_t Addr, PArrMemLayout& MemArray, TCoreScanThread* aThread) {
    void* v;
    bool answered = false;
    const int32_t r = ListQuery(CMD_QUERY_MEMORY_LAYOUT, PID, v, FILE_MAP_READ,
                                L"Unable to obtain memory-layout for [%d] [%d: %s]",
                                sizeof(_x64MEMORY_BASIC_INFORMATION), aThread, Addr, &answered);
    MemArray = static_cast<PArrMemLayout>(v);
    return answered ? r : -1;
}

int32_t QueryThreads(uint32_t PID, PArrThreadIDs& TIDs, TCoreScanThread* aThread) {
    void* v;
    const int32_t r = ListQuery(CMD_QUERY_THREADS, PID, v, FILE_MAP_READ, L"Unable to obtain threads for [%d] [%d: %s]",
                                sizeof(::aThread), aThread);
    TIDs = static_cast<PArrThreadIDs>(v);
    return r;
}

int32_t QueryContext(uint32_t TID, PContext64& Context, TCoreScanThread* aThread) {
    void* v;
    const int32_t r = ListQuery(CMD_QUERY_CONTEXT, TID, v, FILE_MAP_READ,
                                L"Unable to get context of thread [%d] [%d: %s]", CONTEXT64_SIZE, aThread);
    Context = static_cast<PContext64>(v);
    return r;
}

namespace {

// The read's reply taken over: its section (closed here) mapped, copied or
// kept as the copy.
int32_t TakeRead(HANDLE section, const TResponse& resp, uint32_t PID, int64_t Addr, uint32_t Size, void*& MemBuf,
                 bool keepView, TCoreScanThread* aThread) {
    if (!section) return 0;
    int32_t result = RespCount(resp);
    if (result <= 0) {
        CloseHandle(section);
        return result;
    }
    if (uint32_t(result) != Size)
        PendW(aThread, L"[%d!0x%.16x] Memory read size mismatch? %d != %d",
              GA(int(PID), Addr, int(Size), result));
    if (uint32_t(result) > Size) result = int32_t(Size);

    if (void* v = MapViewOfFile(section, keepView ? FILE_MAP_COPY : FILE_MAP_READ, 0, 0, 0)) {
        // A view shorter than asked for gives what it holds; the rest stays 0.
        const size_t avail = std::min<size_t>(LocalReadableRecords(v, 1), Size);
        if (size_t(result) > avail) result = int32_t(avail);
        if (keepView && avail == Size) {
            MemBuf = v;
            v = nullptr;
        } else if (!(MemBuf = VirtualAlloc(nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
            const DWORD e = GetLastError();
            PendW(aThread, L"Unable to allocate memory for [%d] [%d: %s]", GA(int(PID), int(e), SysErrorMessage(e)));
        } else {
            memcpy(MemBuf, v, avail);
        }
        if (v) UnmapViewOfFile(v);
    } else {
        const DWORD e = GetLastError();
        PendW(aThread, L"[%d] :: Error reading process memory at %.8x (%.8x) [%d: %s]",
              GA(int(PID), Addr, Size, int(e), SysErrorMessage(e)));
    }
    CloseHandle(section);
    return result;
}

// One read through the server, over the thread's lane when it has one. With
// keepView, a reply section that holds all Size bytes is handed over as a
// private view (copy on write) instead of being copied out: the copy and its
// fresh pages cost as much as the read.
int32_t MemoryRead(uint32_t PID, int64_t Addr, uint32_t Size, void*& MemBuf, bool keepView, TCoreScanThread* aThread) {
    MemBuf = nullptr;
    TRequest req{};
    req._type = CMD_QUERY_MEMORY_READ;
    req.PID = PID;
    req.ADDR = Addr;
    req.PARA1 = int64_t(uint64_t(Size));
    TResponse resp;
    HANDLE section = nullptr;
    if (t_lane) {
        const TPipeLock lines(false);
        if (LaneQuery(*t_lane, req, resp, section, aThread))
            return TakeRead(section, resp, PID, Addr, Size, MemBuf, keepView, aThread);
    }
    const TPipeLock lock;
    section = Query(req, resp, aThread);
    return TakeRead(section, resp, PID, Addr, Size, MemBuf, keepView, aThread);
}

}  // namespace

int32_t QueryMemoryRead(uint32_t PID, int64_t Addr, uint32_t Size, void*& MemBuf, TCoreScanThread* aThread) {
    return MemoryRead(PID, Addr, Size, MemBuf, false, aThread);
}

int32_t QueryMemoryCopy(uint32_t PID, int64_t Addr, uint32_t Size, void*& MemBuf, TCoreScanThread* aThread) {
    return MemoryRead(PID, Addr, Size, MemBuf, true, aThread);
}

void FreeMemoryCopy(void* MemBuf) {
    if (!MemBuf) return;
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(MemBuf, &mbi, sizeof(mbi)) == sizeof(mbi) && mbi.Type == MEM_MAPPED)
        UnmapViewOfFile(MemBuf);
    else
        VirtualFree(MemBuf, 0, MEM_RELEASE);
}

struct TServerLane::TState : TLane {};

TServerLane::TServerLane() : F(std::make_unique<TState>()), FOuter(t_lane) {
    TLane& l = *F;
    uint32_t pid = 0;
    {
        std::lock_guard<std::recursive_mutex> g(csPipe2Server);
        if (!PipeOpen() || !g_ServerPid || !g_ServerDup || Aborting() ||
            !DuplicateHandle(GetCurrentProcess(), g_ServerDup, GetCurrentProcess(), &l.server, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return;
        pid = g_ServerPid;
    }
    // Only a connection to that same server, whose image was checked when
    // the shared pipe was opened (the handle held keeps its id from naming
    // another process). The server makes its next instance once the last
    // one is taken: a busy pipe is waited for, as the shared one is.
    DWORD err = 0;
    l.pipe = OpenPipe(err);
    if (l.pipe == INVALID_HANDLE_VALUE) l.pipe = nullptr;
    ULONG at = 0;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!l.pipe || !GetNamedPipeServerProcessId(l.pipe, &at) || at != pid ||
        !SetNamedPipeHandleState(l.pipe, &mode, nullptr, nullptr) ||
        !(l.event = CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
        l.Close();
        return;
    }
    l.serverPid = pid;
    t_lane = &l;
}

TServerLane::~TServerLane() {
    if (t_lane == F.get()) t_lane = static_cast<TLane*>(FOuter);
    F->Close();
}

bool TServerLane::Open() const { return F->pipe != nullptr; }

struct TQueryLines::TItems {
    std::vector<TPending> items;
};

TQueryLines::TQueryLines() : FItems(std::make_unique<TItems>()) {}
TQueryLines::~TQueryLines() = default;
TQueryLines::TQueryLines(TQueryLines&&) noexcept = default;
TQueryLines& TQueryLines::operator=(TQueryLines&&) noexcept = default;

void TQueryLines::Show() {
    if (!FItems) return;
    std::vector<TPending> items;
    items.swap(FItems->items);
    Emit(items);
}

TQueryLinesHeld::TQueryLinesHeld(TQueryLines& into) : FOuter(t_hold) {
    if (!into.FItems) into.FItems = std::make_unique<TQueryLines::TItems>();
    t_hold = &into.FItems->items;
}

TQueryLinesHeld::~TQueryLinesHeld() { t_hold = static_cast<std::vector<TPending>*>(FOuter); }
