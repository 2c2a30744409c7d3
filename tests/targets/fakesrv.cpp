// Stands in for the server on its pipe, or for a client of it, and misbehaves
// as the environment variable KV_FAKESRV_MODE says. As a server:
//   drop (default): reads each request and drops the connection unanswered;
//   lie:   answers with another process's id (the client's) as SRVPID;
//   long:  answers with 48 bytes instead of 24;
//   big:   hands over a one-page section but claims 0x10000 records/bytes;
//   neg:   hands over a one-page section with a count of 0x80000000;
//   forge: answers every query with made-up data: a module "forged.dll",
//          0xAB bytes for any memory read, a context with every debug
//          register 0x4242, one thread;
//   hang:  answers thread queries with an empty list and never answers
//          anything else; it sets the event "kv_fakesrv_hung" once it holds
//          an unanswered request.
// One connection at a time, unless KV_FAKESRV_INSTANCES is "many": then each
// connection is served on a thread of its own, as the real server does.
// As a client (of whatever holds the pipe):
//   ask:    sends a thread query, prints "open=E got=N err=E" and ends;
//   client: sends a module query for its own process, prints "sent=1", and
//           then waits forever without reading the reply.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../../server/VarnholdeWire.h"

namespace {

HANDLE NewSection(uint32_t size, const void* data, size_t len) {
    HANDLE sec = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
    if (void* v = sec ? MapViewOfFile(sec, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr) {
        if (data)
            memcpy(v, data, len);
        else
            memset(v, 0xAB, size);
        UnmapViewOfFile(v);
    }
    return sec;  // kept open: the client duplicates it
}

void Forge(const TRequest& req, TResponse& resp) {
    switch (req._type) {
        case CMD_QUERY_MODULES: {
            x64MODULEENTRY32W me{};
            me.dwSize = sizeof(me);
            me.th32ProcessID = req.PID;
            me.modBaseAddr = 0x10000000;
            me.hModule = 0x10000000;
            me.modBaseSize = 0x1000;
            wcscpy(me.szModule, L"forged.dll");
            wcscpy(me.szExePath, L"C:\\forged\\forged.dll");
            resp.MAPPING_HANDLE = uint64_t(uintptr_t(NewSection(SECTION_SIZE_MODULES, &me, sizeof(me))));
            resp.RESP_CODE = 1;
            break;
        }
        case CMD_QUERY_MEMORY_READ:
            resp.MAPPING_HANDLE = uint64_t(uintptr_t(NewSection(uint32_t(req.PARA1), nullptr, 0)));
            resp.RESP_CODE = uint32_t(req.PARA1);
            break;
        case CMD_QUERY_CONTEXT: {
            uint8_t ctx[CONTEXT64_SIZE] = {};
            TContext64 head{};
            head.CFlags = CONTEXT64_FLAGS;
            head.Dr0 = head.Dr1 = head.Dr2 = head.Dr3 = head.Dr7 = 0x4242;
            memcpy(ctx, &head, sizeof(head));
            resp.MAPPING_HANDLE = uint64_t(uintptr_t(NewSection(SECTION_SIZE_CONTEXT, ctx, sizeof(ctx))));
            resp.RESP_CODE = CONTEXT64_SIZE;
            break;
        }
        default: {
            const aThread t{req.PID, 0x4242};
            resp.MAPPING_HANDLE = uint64_t(uintptr_t(NewSection(SECTION_SIZE_THREADS, &t, sizeof(t))));
            resp.RESP_CODE = 1;
            break;
        }
    }
}

int Client(bool ask) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = CreateFileW(kvwire::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) Sleep(100);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        printf("open=%lu got=0 err=0\n", GetLastError());
        return 1;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    TRequest req{};
    req._type = ask ? CMD_QUERY_THREADS : CMD_QUERY_MODULES;
    req.PID = GetCurrentProcessId();
    if (!ask) {
        DWORD n = 0;
        WriteFile(pipe, &req, sizeof(req), &n, nullptr);
        printf("sent=1\n");
        fflush(stdout);
        Sleep(INFINITE);
    }
    TResponse resp{};
    DWORD got = 0;
    const BOOL ok = TransactNamedPipe(pipe, &req, sizeof(req), &resp, sizeof(resp), &got, nullptr);
    printf("open=0 got=%lu err=%lu\n", got, ok ? 0 : GetLastError());
    CloseHandle(pipe);
    return 0;
}

std::wstring g_Mode;
HANDLE g_Hung = nullptr;

DWORD WINAPI Serve(LPVOID param) {
    HANDLE pipe = param;
    const std::wstring& mode = g_Mode;
    HANDLE hung = g_Hung;
    TRequest req{};
    DWORD n;
    while (ReadFile(pipe, &req, sizeof(req), &n, nullptr)) {
        if (mode == L"drop") break;
        uint8_t reply[48] = {};
        TResponse resp{};
        resp.SRVPID = GetCurrentProcessId();
        if (mode == L"hang") {
            if (req._type != CMD_QUERY_THREADS) {
                SetEvent(hung);
                Sleep(INFINITE);
            }
            resp.MAPPING_HANDLE = uint64_t(uintptr_t(NewSection(SECTION_SIZE_THREADS, nullptr, 0)));
            resp.RESP_CODE = 0;
        } else if (mode == L"forge") {
            Forge(req, resp);
        } else if (mode == L"lie") {
            ULONG client = 0;
            GetNamedPipeClientProcessId(pipe, &client);
            resp.SRVPID = client;
            resp.MAPPING_HANDLE = 4;
            resp.RESP_CODE = 1;
        } else if (mode == L"big" || mode == L"neg") {
            resp.MAPPING_HANDLE = uint64_t(uintptr_t(NewSection(0x1000, nullptr, 0)));
            resp.RESP_CODE = mode == L"big" ? 0x10000 : 0x80000000u;
        }
        memcpy(reply, &resp, sizeof(resp));
        const DWORD len = mode == L"long" ? 48 : 24;
        if (!WriteFile(pipe, reply, len, &n, nullptr)) break;
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return 0;
}

}  // namespace

int main() {
    wchar_t buf[32] = {};
    GetEnvironmentVariableW(L"KV_FAKESRV_MODE", buf, 32);
    g_Mode = buf[0] ? buf : L"drop";
    if (g_Mode == L"ask" || g_Mode == L"client") return Client(g_Mode == L"ask");
    buf[0] = 0;
    GetEnvironmentVariableW(L"KV_FAKESRV_INSTANCES", buf, 32);
    const bool many = std::wstring(buf) == L"many";
    g_Hung = CreateEventW(nullptr, TRUE, FALSE, L"kv_fakesrv_hung");
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(kvwire::kPipeName, PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                       512, 512, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 2;
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(pipe);
            continue;
        }
        if (!many) {
            Serve(pipe);
        } else if (HANDLE t = CreateThread(nullptr, 0, Serve, pipe, 0, nullptr)) {
            CloseHandle(t);
        } else {
            CloseHandle(pipe);
        }
    }
}
