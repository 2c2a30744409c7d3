// Varnholde: reads 64-bit processes for the 32-bit scanner. A single-instance
// console server on a message-mode named pipe, one thread per client.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// The server reads any process with the debug privilege: only the user who
// runs it, the administrators and the system may talk to it.
class TPipeSecurity {
public:
    TPipeSecurity() {
        std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            alignas(8) uint8_t buf[256];
            DWORD len = 0;
            if (GetTokenInformation(token, TokenUser, buf, sizeof(buf), &len)) {
                LPWSTR sid = nullptr;
                if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) {
                    sddl += L"(A;;FA;;;" + std::wstring(sid) + L")";
                    LocalFree(sid);
                }
            }
            CloseHandle(token);
        }
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &FSd, nullptr)) {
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

DWORD WINAPI ServeClient(LPVOID param) {
    HANDLE pipe = static_cast<HANDLE>(param);
    HANDLE heap = GetProcessHeap();
    auto* request = static_cast<uint8_t*>(HeapAlloc(heap, 0, kBufSize));
    auto* reply = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, kBufSize));
    DWORD bytesRead = 0, bytesWritten = 0;
    uint32_t replyLen = 0;

    if (!pipe) {
        printf("[-] unexpected NULL");
        if (request) HeapFree(heap, 0, request);
        if (reply) HeapFree(heap, 0, reply);
        return DWORD(-1);
    }
    if (!request) {
        printf("[-] Heap allocation failed...)");
        if (reply) HeapFree(heap, 0, reply);
        return DWORD(-1);
    }
    if (!reply) {
        printf("[-] Heap allocation failed...");
        HeapFree(heap, 0, request);
        return DWORD(-1);
    }

    TSharedSection section;
    for (;;) {
        // A stale error must not turn an empty message into a disconnect.
        SetLastError(0);
        const BOOL ok = ReadFile(pipe, request, kBufSize, &bytesRead, nullptr);
        if (!ok) {
            const DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE) {
                wprintf(L"[-] Client disconnected while processing (%d)...\n", int(err));
                ExitProcess(0);
            }
            wprintf(L"[-] Receiving client commands failed... (%d).\n", int(err));
            break;
        }
        DispatchRequest(request, bytesRead, reply, replyLen, section);
        SetLastError(0);
        if (!WriteFile(pipe, reply, replyLen, &bytesWritten, nullptr) || bytesWritten != replyLen) {
            wprintf(L"[-] Sending server response... (%d).\n", int(GetLastError()));
            break;
        }
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    HeapFree(heap, 0, request);
    HeapFree(heap, 0, reply);
    return 1;
}

}  // namespace

int main() {
    // Lines reach a pipe or a console at once, also when the process ends
    // from a client thread.
    setvbuf(stdout, nullptr, _IONBF, 0);
    SetConsoleTitleW(L"Kestrovan64 - x64 Server [KVR]");

    HANDLE mutex = CreateMutexW(nullptr, FALSE, kvwire::kMutexName);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex) CloseHandle(mutex);
        wprintf(L"[-] Instance already running\nExiting...\n");
        for (int i = 3; i >= 1; --i) {
            wprintf(L"%i\n", i);
            Sleep(1000);
        }
        return 1;
    }

    if (!AcquireDebugPrivilege()) {
        wprintf(L"[-] Failed acquiring SeDebugPrivilege!\nPress any key to exit.");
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
            wprintf(L"[-] CreateNamedPipe failed, GLE=%d.\n", int(GetLastError()));
            return -1;
        }
        first = false;
        wprintf(L"\n[+] Pipe created: %ls\n", kvwire::kPipeName);
        wprintf(L"[+] Waiting for client connection...\n");

        const bool connected =
            ConnectNamedPipe(pipe, nullptr) ? true : (GetLastError() == ERROR_PIPE_CONNECTED);
        if (connected) {
            printf("[+] Client connected! Waiting for Client command....\n");
            HANDLE thread = CreateThread(nullptr, 0, ServeClient, pipe, 0, nullptr);
            if (!thread) {
                wprintf(L"[-] CreateThread failed, GLE=%d.\n", int(GetLastError()));
                return -1;
            }
            CloseHandle(thread);
        } else {
            CloseHandle(pipe);
        }
    }
}
