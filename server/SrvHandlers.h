// The server's query handlers and the reply section they hand over.
#pragma once

#include <windows.h>

#include <cstdint>

#include "VarnholdeWire.h"

// The reply section of one connection: made by a handler, kept until that
// connection's next request (the client duplicates it in between) or its end.
// One per connection, so that a request of one client never takes away the
// section another client has not yet duplicated.
class TSharedSection {
public:
    TSharedSection() = default;
    ~TSharedSection() { Release(); }
    TSharedSection(const TSharedSection&) = delete;
    TSharedSection& operator=(const TSharedSection&) = delete;

    // Releases the current section and makes a new zeroed one; nullptr on
    // failure (with its console line).
    uint8_t* Create(uint32_t size);
    void Release();
    HANDLE Handle() const { return FHandle; }

private:
    HANDLE FHandle = nullptr;
    uint8_t* FView = nullptr;
};

// Answers one request message of bytesRead bytes: fills the first 24 bytes of
// reply and sets replyLen to 24.
void DispatchRequest(const uint8_t* request, uint32_t bytesRead, uint8_t* reply, uint32_t& replyLen,
                     TSharedSection& section);

void ReportModules(uint32_t pid, TResponse& resp, TSharedSection& section);
// The committed regions of the whole space, or with at != 0 those of the
// allocation starting at at.
void ReportMemoryRegions(uint32_t pid, TResponse& resp, TSharedSection& section, int64_t at = 0);
void CopyProcessMemory(uint32_t pid, int64_t addr, int64_t size, TResponse& resp, TSharedSection& section);
void ReportThreads(uint32_t pid, TResponse& resp, TSharedSection& section);
void ReportThreadContext(uint32_t tid, TResponse& resp, TSharedSection& section);
