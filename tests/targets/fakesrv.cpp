// Stands in for the server on its pipe and misbehaves as the environment
// variable KV_FAKESRV_MODE says:
//   drop (default): reads each request and drops the connection unanswered;
//   lie:  answers with another process's id (the client's) as SRVPID;
//   long: answers with 48 bytes instead of 24;
//   big:  hands over a one-page section but claims 0x10000 records/bytes;
//   neg:  hands over a one-page section with a count of 0x80000000.
#include <windows.h>

#include <cstring>
#include <string>

#include "../../server/VarnholdeWire.h"

int main() {
    wchar_t buf[32] = {};
    GetEnvironmentVariableW(L"KV_FAKESRV_MODE", buf, 32);
    const std::wstring mode = buf[0] ? buf : L"drop";
    for (;;) {
        HANDLE pipe = CreateNamedPipeW(kvwire::kPipeName, PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                       512, 512, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 2;
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            CloseHandle(pipe);
            continue;
        }
        char req[1024];
        DWORD n;
        while (ReadFile(pipe, req, sizeof(req), &n, nullptr)) {
            if (mode == L"drop") break;
            uint8_t reply[48] = {};
            TResponse resp{};
            resp.SRVPID = GetCurrentProcessId();
            if (mode == L"lie") {
                ULONG client = 0;
                GetNamedPipeClientProcessId(pipe, &client);
                resp.SRVPID = client;
                resp.MAPPING_HANDLE = 4;
                resp.RESP_CODE = 1;
            } else if (mode == L"big" || mode == L"neg") {
                HANDLE sec = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x1000, nullptr);
                if (void* v = sec ? MapViewOfFile(sec, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr) {
                    memset(v, 0xAB, 0x1000);
                    UnmapViewOfFile(v);
                }
                resp.MAPPING_HANDLE = uint64_t(uintptr_t(sec));  // kept open: the client duplicates it
                resp.RESP_CODE = mode == L"big" ? 0x10000 : 0x80000000u;
            }
            memcpy(reply, &resp, sizeof(resp));
            const DWORD len = mode == L"long" ? 48 : 24;
            if (!WriteFile(pipe, reply, len, &n, nullptr)) break;
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
}
