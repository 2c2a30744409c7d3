// What crosses between the 32-bit scanner and the 64-bit server: the pipe,
// the request and reply messages and the records in the reply section. Both
// programs include this header, so every record is built from fixed-width
// types with explicit padding and checked below byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvwire {

inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\{8C40B816-0709-4E35-B0A3-125AEF40CBA9}";
inline constexpr wchar_t kMutexName[] = L"{6B90257C-482C-44A6-BB53-C13C50E7D711}";

}  // namespace kvwire

// Command codes (there is no 4).
enum : uint32_t {
    CMD_QUERY_MODULES = 1,
    CMD_QUERY_MEMORY_LAYOUT = 2,
    CMD_QUERY_MEMORY_READ = 3,
    CMD_QUERY_THREADS = 5,
    CMD_QUERY_CONTEXT = 6,
};

inline constexpr uint32_t RESP_FAILED = 0xFFFFFFFFu;

// Smallest section sizes; the list sections grow with their lists.
inline constexpr uint32_t SECTION_SIZE_MODULES = 0x438000;
inline constexpr uint32_t SECTION_SIZE_MEMORY_LAYOUT = 0x238000;
inline constexpr uint32_t SECTION_SIZE_THREADS = 0x4000;
inline constexpr uint32_t SECTION_SIZE_CONTEXT = 0x4D0;
// Largest byte count a memory read may ask for.
inline constexpr int64_t MAX_MEMORY_READ = 0x7FFFFFFF;

static_assert(sizeof(wchar_t) == 2, "UTF-16 fields need a 2-byte wchar_t");

struct TRequest {
    uint32_t _type;
    uint32_t PID;  // thread id for CMD_QUERY_CONTEXT
    int64_t ADDR;
    int64_t PARA1;
    int64_t PARA2;
    int64_t PARA3;
    int64_t PARA4;
    wchar_t szImageName[260];
};
static_assert(sizeof(TRequest) == 568);
static_assert(offsetof(TRequest, _type) == 0);
static_assert(offsetof(TRequest, PID) == 4);
static_assert(offsetof(TRequest, ADDR) == 8);
static_assert(offsetof(TRequest, PARA1) == 16);
static_assert(offsetof(TRequest, PARA2) == 24);
static_assert(offsetof(TRequest, PARA3) == 32);
static_assert(offsetof(TRequest, PARA4) == 40);
static_assert(offsetof(TRequest, szImageName) == 48);
// The part of a request the server reads.
inline constexpr uint32_t REQUEST_USED_BYTES = 24;

struct TResponse {
    uint64_t MAPPING_HANDLE;  // in the server process; the low 32 bits are the value
    uint32_t SRVPID;
    uint32_t RESP_CODE;
    uint64_t MAPPING_HANDLE2;  // reserved
};
static_assert(sizeof(TResponse) == 24);
static_assert(offsetof(TResponse, MAPPING_HANDLE) == 0);
static_assert(offsetof(TResponse, SRVPID) == 8);
static_assert(offsetof(TResponse, RESP_CODE) == 12);
static_assert(offsetof(TResponse, MAPPING_HANDLE2) == 16);

// The module snapshot entry in its 64-bit layout.
struct x64MODULEENTRY32W {
    uint32_t dwSize;
    uint32_t th32ModuleID;
    uint32_t th32ProcessID;
    uint32_t GlblcntUsage;
    uint32_t ProccntUsage;
    uint32_t _pad1;
    int64_t modBaseAddr;
    uint32_t modBaseSize;
    uint32_t _pad2;
    uint64_t hModule;
    wchar_t szModule[256];
    wchar_t szExePath[260];
};
static_assert(sizeof(x64MODULEENTRY32W) == 1080);
static_assert(offsetof(x64MODULEENTRY32W, dwSize) == 0);
static_assert(offsetof(x64MODULEENTRY32W, th32ModuleID) == 4);
static_assert(offsetof(x64MODULEENTRY32W, th32ProcessID) == 8);
static_assert(offsetof(x64MODULEENTRY32W, GlblcntUsage) == 12);
static_assert(offsetof(x64MODULEENTRY32W, ProccntUsage) == 16);
static_assert(offsetof(x64MODULEENTRY32W, _pad1) == 20);
static_assert(offsetof(x64MODULEENTRY32W, modBaseAddr) == 24);
static_assert(offsetof(x64MODULEENTRY32W, modBaseSize) == 32);
static_assert(offsetof(x64MODULEENTRY32W, _pad2) == 36);
static_assert(offsetof(x64MODULEENTRY32W, hModule) == 40);
static_assert(offsetof(x64MODULEENTRY32W, szModule) == 48);
static_assert(offsetof(x64MODULEENTRY32W, szExePath) == 560);

// One committed region; free and reserved regions are never sent.
struct _x64MEMORY_BASIC_INFORMATION {
    uint64_t BaseAddress;
    uint64_t AllocationBase;
    uint64_t RegionSize;
    uint32_t Protect;
    uint32_t Type_;
    wchar_t MappedFileName[260];  // device form; image and mapped regions only
};
static_assert(sizeof(_x64MEMORY_BASIC_INFORMATION) == 552);
static_assert(offsetof(_x64MEMORY_BASIC_INFORMATION, BaseAddress) == 0);
static_assert(offsetof(_x64MEMORY_BASIC_INFORMATION, AllocationBase) == 8);
static_assert(offsetof(_x64MEMORY_BASIC_INFORMATION, RegionSize) == 16);
static_assert(offsetof(_x64MEMORY_BASIC_INFORMATION, Protect) == 24);
static_assert(offsetof(_x64MEMORY_BASIC_INFORMATION, Type_) == 28);
static_assert(offsetof(_x64MEMORY_BASIC_INFORMATION, MappedFileName) == 32);

struct aThread {
    uint32_t PID;
    uint32_t TID;
};
static_assert(sizeof(aThread) == 8);
static_assert(offsetof(aThread, PID) == 0);
static_assert(offsetof(aThread, TID) == 4);

// The head of the x64 thread context (the section holds the whole 1232-byte
// record).
struct TContext64 {
    int64_t P1, P2, P3, P4, P5, P6;
    uint32_t CFlags;
    uint32_t MxCsr;
    uint16_t Cs, Ds, Es, Fs, Gs, Ss;
    uint32_t EFlags;
    int64_t Dr0, Dr1, Dr2, Dr3;
    int64_t Dr6;
    int64_t Dr7;
    int64_t Rax;
    int64_t Rcx;
};
static_assert(sizeof(TContext64) == 136);
static_assert(offsetof(TContext64, P1) == 0);
static_assert(offsetof(TContext64, P6) == 40);
static_assert(offsetof(TContext64, CFlags) == 48);
static_assert(offsetof(TContext64, MxCsr) == 52);
static_assert(offsetof(TContext64, Cs) == 56);
static_assert(offsetof(TContext64, Ds) == 58);
static_assert(offsetof(TContext64, Es) == 60);
static_assert(offsetof(TContext64, Fs) == 62);
static_assert(offsetof(TContext64, Gs) == 64);
static_assert(offsetof(TContext64, Ss) == 66);
static_assert(offsetof(TContext64, EFlags) == 68);
static_assert(offsetof(TContext64, Dr0) == 72);
static_assert(offsetof(TContext64, Dr1) == 80);
static_assert(offsetof(TContext64, Dr2) == 88);
static_assert(offsetof(TContext64, Dr3) == 96);
static_assert(offsetof(TContext64, Dr6) == 104);
static_assert(offsetof(TContext64, Dr7) == 112);
static_assert(offsetof(TContext64, Rax) == 120);
static_assert(offsetof(TContext64, Rcx) == 128);

// Size of the whole x64 context record and the flags it is read with
// (control, integer, floating point, debug registers).
inline constexpr uint32_t CONTEXT64_SIZE = 1232;
inline constexpr uint32_t CONTEXT64_FLAGS = 0x10001B;
