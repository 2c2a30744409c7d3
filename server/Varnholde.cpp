// Varnholde: reads 64-bit processes for the 32-bit scanner. A single-instance
// console server on a message-mode named pipe, one thread per client.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "SrvConsole.h"
#include "SrvHandlers.h"
#include "VarnholdeWire.h"

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

namespace {

constexpr DWORD kBufSize = 1024;

bool EnableTokenPrivilege(HANDLE token, const LUID& luid) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(0);
    if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) return false;
    // A token without the privilege "succeeds" with ERROR_NOT_ALL_ASSIGNED.
    return GetLastError() == ERROR_SUCCESS;
}

// Enabled in the process token, so the client threads have it too.
bool AcquireDebugPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    LUID luid;
    if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid)) {
        CloseHandle(token);
        return false;
    }
    const bool ok = EnableTokenPrivilege(token, luid);
    CloseHandle(token);
    return ok;
}

// The server reads any process with the debug privilege: only the system and
// the administrators may open its pipe, and the high integrity label keeps a
// non-elevated process of the same user out.
class TPipeSecurity {
public:
    TPipeSecurity() {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)S:(ML;;NW;;;HI)",
                                                                 SDDL_REVISION_1, &FSd, nullptr)) {
            FSa.nLength = sizeof(FSa);
            FSa.lpSecurityDescriptor = FSd;
            FSa.bInheritHandle = FALSE;
        }
    }
    ~TPipeSecurity() {
        if (FSd) LocalFree(FSd);
    }
    // nullptr when the descriptor could not be built; the pipe is then not
    // created at all.
    SECURITY_ATTRIBUTES* Attributes() { return FSd ? &FSa : nullptr; }

private:
    PSECURITY_DESCRIPTOR FSd = nullptr;
    SECURITY_ATTRIBUTES FSa{};
};

std::wstring ProcessImage(HANDLE process) {
    wchar_t buf[MAX_PATH * 4];
    DWORD len = DWORD(std::size(buf));
    if (!QueryFullProcessImageNameW(process, 0, buf, &len)) return L"";
    return std::wstring(buf, len);
}

std::wstring FolderOf(const std::wstring& path) {
    const size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? L"" : path.substr(0, sep + 1);
}

// Only the scanner beside the server may use it: a client whose image lies
// in another folder is refused. Its image path goes to image.
bool ClientAdmitted(HANDLE pipe, ULONG& pid, std::wstring& image) {
    pid = 0;
    image.clear();
    if (!GetNamedPipeClientProcessId(pipe, &pid) || !pid) return false;
    HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!proc) return false;
    image = ProcessImage(proc);
    CloseHandle(proc);
    static const std::wstring own = FolderOf(ProcessImage(GetCurrentProcess()));
    const std::wstring folder = FolderOf(image);
    return !own.empty() && folder.size() == own.size() &&
           CompareStringOrdinal(folder.c_str(), int(folder.size()), own.c_str(), int(own.size()), TRUE) == CSTR_EQUAL;
}

// The connected clients. The server ends when the last of them is gone, by
// whatever way its connection ended; one client leaving does not end it for
// the others.
class TClients {
public:
    TClients() { InitializeCriticalSection(&FLock); }
    void Join() {
        EnterCriticalSection(&FLock);
        ++FCount;
        LeaveCriticalSection(&FLock);
    }
    // Ends the process (under the lock, so no client joins meanwhile) when
    // this was the last one.
    void Leave() {
        EnterCriticalSection(&FLock);
        if (--FCount == 0) ExitProcess(0);
        LeaveCriticalSection(&FLock);
    }

private:
    CRITICAL_SECTION FLock;
    int FCount = 0;
};
TClients g_Clients;

DWORD WINAPI ServeClient(LPVOID param) {
    HANDLE pipe = static_cast<HANDLE>(param);
    HANDLE heap = GetProcessHeap();
    auto* request = static_cast<uint8_t*>(HeapAlloc(heap, 0, kBufSize));
    auto* reply = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kBufSize));
    DWORD bytesRead = 0, bytesWritten = 0;
    uint32_t replyLen = 0;

    if (!pipe) {
        SayA("[-] unexpected NULL");
        if (request) HeapFree(heap, 0, request);
        if (reply) HeapFree(heap, 0, reply);
        g_Clients.Leave();
        return DWORD(-1);
    }
    if (!request) {
        SayA("[-] Heap allocation failed...)");
        if (reply) HeapFree(heap, 0, reply);
        g_Clients.Leave();
        return DWORD(-1);
    }
    if (!reply) {
        SayA("[-] Heap allocation failed...");
        HeapFree(heap, 0, request);
        g_Clients.Leave();
        return DWORD(-1);
    }

    TSharedSection section;
    for (;;) {
        // A stale error must not turn an empty message into a disconnect.
        SetLastError(0);
        const BOOL ok = ReadFile(pipe, request, kBufSize, &bytesRead, nullptr);
        if (!ok) {
            const DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE)
                Say(L"[-] Client disconnected while processing (%d)...\n", int(err));
            else
                Say(L"[-] Receiving client commands failed... (%d).\n", int(err));
            break;
        }
        DispatchRequest(request, bytesRead, reply, replyLen, section);
        SetLastError(0);
        if (!WriteFile(pipe, reply, replyLen, &bytesWritten, nullptr) || bytesWritten != replyLen) {
            Say(L"[-] Sending server response... (%d).\n", int(GetLastError()));
            break;
        }
    }
    section.Release();
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    HeapFree(heap, 0, request);
    HeapFree(heap, 0, reply);
    g_Clients.Leave();
    return 1;
}

}  // namespace

int main() {
    OpenServerOutput();
    SetConsoleTitleW(L"Kestrovan64 - x64 Server [KVR]");

    HANDLE mutex = CreateMutexW(nullptr, FALSE, kvwire::kMutexName);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex) CloseHandle(mutex);
        Say(L"[-] Instance already running\nExiting...\n");
        for (int i = 3; i >= 1; --i) {
            Say(L"%i\n", i);
            Sleep(1000);
        }
        return 1;
    }

    if (!AcquireDebugPrivilege()) {
        Say(L"[-] Failed acquiring SeDebugPrivilege!\nPress any key to exit.");
        getchar();
        return 1;
    }

    TPipeSecurity security;
    bool first = true;
    for (;;) {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        if (security.Attributes()) {
            // The first instance must be ours: a pipe someone else created
            // under this name would hand our clients to them.
            DWORD openMode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
            pipe = CreateNamedPipeW(kvwire::kPipeName, openMode,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, 512, 512, 0, security.Attributes());
        } else {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
        }
        if (pipe != INVALID_HANDLE_VALUE && first) {
            // Not every system honours the first-instance flag: an instance
            // that is not alone joined someone else's pipe.
            DWORD instances = 0;
            if (!GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) || instances != 1) {
                CloseHandle(pipe);
                pipe = INVALID_HANDLE_VALUE;
                SetLastError(ERROR_ACCESS_DENIED);
            }
        }
        if (pipe == INVALID_HANDLE_VALUE) {
            Say(L"[-] CreateNamedPipe failed, GLE=%d.\n", int(GetLastError()));
            return -1;
        }
        first = false;
        Say(L"\n[+] Pipe created: %ls\n", kvwire::kPipeName);
        Say(L"[+] Waiting for client connection...\n");

        const bool connected =
            ConnectNamedPipe(pipe, nullptr) ? true : (GetLastError() == ERROR_PIPE_CONNECTED);
        ULONG clientPid = 0;
        std::wstring clientImage;
        if (connected && !ClientAdmitted(pipe, clientPid, clientImage)) {
            Say(L"[-] Refusing client [%d] (%ls).\n", int(clientPid), clientImage.c_str());
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        } else if (connected) {
            SayA("[+] Client connected! Waiting for Client command....\n");
            g_Clients.Join();
            HANDLE thread = CreateThread(nullptr, 0, ServeClient, pipe, 0, nullptr);
            if (!thread) {
                Say(L"[-] CreateThread failed, GLE=%d.\n", int(GetLastError()));
                return -1;
            }
            CloseHandle(thread);
        } else {
            CloseHandle(pipe);
        }
    }
}
