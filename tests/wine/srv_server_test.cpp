// The real server, spoken to over its pipe byte for byte, reading the real
// 64-bit test target.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HookTargetLayout.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"

using namespace hooktarget;

namespace {

// Formats v as "0x" followed by 16 upper-case hex digits, the form the server's console uses for
// addresses. For example, 0x800 becomes "0x0000000000000800".
std::string Hex16(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "0x%016llX", (unsigned long long)v);
    return b;
}

size_t CountOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character past each match, so overlapping matches count:
    // CountOf("aaa", "aa") is 2.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Each test starts the hook target, then the server, and waits for its "Waiting for client
// connection" line. Only then does the raw client open the pipe, so the pipe already exists when
// it connects.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        KillRunningServer();
        ASSERT_TRUE(target.Start()) << target.Output();
        ASSERT_TRUE(server.Start(BinPath(L"Varnholde.exe")));
        ASSERT_TRUE(server.WaitForOutput("[+] Waiting for client connection...", 20000)) << server.Output();
        ASSERT_TRUE(client.Open()) << GetLastError();
    }
    void TearDown() override {
        // Closing the last client lets the server end by itself. The wait of up to five seconds
        // comes first, and the kill only applies if it is still running.
        client.Close();
        server.WaitExit(5000);
        server.Kill();
        target.Stop();
    }

    // Returns the server's console output with carriage returns removed, so the expected lines can
    // use plain "\n".
    std::string Console() { return NoCR(server.Poll()); }

    // Exchanges one request and reply. A failed exchange is a non-fatal failure, and in that case
    // the reply returned is a default-constructed TResponse.
    TResponse Ask(const TRequest& req) {
        TResponse resp;
        EXPECT_TRUE(client.Ask(req, resp)) << GetLastError();
        return resp;
    }

    TTargetProcess target;
    TChildProcess server;
    TRawClient client;
};

TEST_F(ServerTest, ModulesEqualTheTargetsOwnList) {
    const TResponse resp = Ask(MakeRequest(CMD_QUERY_MODULES, target.Pid()));
    EXPECT_EQ(resp.SRVPID, server.Pid());
    const auto own = target.Modules();
    ASSERT_FALSE(own.empty());
    // For module queries, RESP_CODE is the number of entries in the section.
    ASSERT_EQ(resp.RESP_CODE, own.size());
    TTakenSection sec;
    ASSERT_TRUE(sec.Take(resp));
    // The section is at least SECTION_SIZE_MODULES long, however few entries it carries.
    ASSERT_GE(sec.Size(), size_t(SECTION_SIZE_MODULES));
    const auto* mods = sec.As<x64MODULEENTRY32W>();

    // The exe first, then every module with its path and base.
    EXPECT_EQ(uint64_t(mods[0].modBaseAddr), target.U64("exe_base"));
    EXPECT_EQ(Lower(mods[0].szExePath), Lower(Widen(target.Get("exe"))));
    // Both lists are compared as sets of (base, lower-cased path), so only the first entry's
    // position is checked.
    std::set<std::pair<uint64_t, std::wstring>> fromServer, fromTarget;
    for (uint32_t i = 0; i < resp.RESP_CODE; ++i) {
        // Every entry must report 1080 in its dwSize field and the target's pid.
        EXPECT_EQ(mods[i].dwSize, 1080u);
        EXPECT_EQ(mods[i].th32ProcessID, target.Pid());
        // hModule must equal the module base.
        EXPECT_EQ(mods[i].hModule, uint64_t(mods[i].modBaseAddr));
        EXPECT_GT(mods[i].modBaseSize, 0u);
        fromServer.insert({uint64_t(mods[i].modBaseAddr), Lower(mods[i].szExePath)});
    }
    for (auto& [base, path] : own) fromTarget.insert({base, Lower(path)});
    EXPECT_EQ(fromServer, fromTarget);

    const std::string out = Console();
    EXPECT_NE(out.find("[+] Client connected! Waiting for Client command....\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[+] Requesting Modules for PID [" + std::to_string(target.Pid()) + "]\n"), std::string::npos);
    EXPECT_NE(out.find("[++] Reporting " + std::to_string(own.size()) + " modules!\n"), std::string::npos) << out;
}

TEST_F(ServerTest, LayoutIsAscendingWithNamesOnFileRegionsOnly) {
    const TResponse resp = Ask(MakeRequest(CMD_QUERY_MEMORY_LAYOUT, target.Pid()));
    ASSERT_NE(resp.RESP_CODE, RESP_FAILED);
    ASSERT_GT(resp.RESP_CODE, 0u);
    TTakenSection sec;
    ASSERT_TRUE(sec.Take(resp));
    // The section must hold RESP_CODE records of the 64-bit layout structure.
    ASSERT_GE(sec.Size(), resp.RESP_CODE * sizeof(_x64MEMORY_BASIC_INFORMATION));
    const auto* r = sec.As<_x64MEMORY_BASIC_INFORMATION>();
    const uint32_t n = resp.RESP_CODE;

    // Linear search for the record with BaseAddress <= addr < BaseAddress + RegionSize. Returns
    // null when no record covers the address.
    auto find = [&](uint64_t addr) -> const _x64MEMORY_BASIC_INFORMATION* {
        for (uint32_t i = 0; i < n; ++i)
            if (addr >= r[i].BaseAddress && addr < r[i].BaseAddress + r[i].RegionSize) return &r[i];
        return nullptr;
    };
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        if (i) {
            // Records are ascending and never overlap: each starts at or after the end of the one
            // before it.
            EXPECT_GE(r[i].BaseAddress, r[i - 1].BaseAddress + r[i - 1].RegionSize);
        }
        // Only image and mapped regions may carry a name. Every other record's name field must be
        // all zeros.
        const bool fileRegion = r[i].Type_ == MEM_IMAGE || r[i].Type_ == MEM_MAPPED;
        if (!fileRegion) {
            for (wchar_t c : r[i].MappedFileName) ASSERT_EQ(c, 0);
        }
    }

    const auto* exe = find(target.U64("exe_base"));
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(exe->Type_, uint32_t(MEM_IMAGE));
    EXPECT_NE(Lower(exe->MappedFileName).find(L"target_hooktarget.exe"), std::wstring::npos) << exe->MappedFileName;

    const auto* mapped = find(target.U64("mapped"));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->Type_, uint32_t(MEM_MAPPED));
    std::wstring file = Lower(Widen(target.Get("mapped_file")));
    // Only the part after the last backslash is searched for in the region's name.
    file = file.substr(file.find_last_of(L'\\') + 1);
    EXPECT_NE(Lower(mapped->MappedFileName).find(file), std::wstring::npos) << mapped->MappedFileName;

    const auto* buf = find(target.U64("buf"));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->Type_, uint32_t(MEM_PRIVATE));
    EXPECT_EQ(buf->Protect, uint32_t(PAGE_READWRITE));
    // buf is its own allocation, so AllocationBase equals its address.
    EXPECT_EQ(buf->AllocationBase, target.U64("buf"));

    // The region boundary: one allocation, two records.
    const auto* lo = find(target.U64("bound_base"));
    const auto* hi = find(target.U64("bound"));
    ASSERT_TRUE(lo && hi);
    // One allocation with two protections gives two separate records that share an AllocationBase.
    EXPECT_NE(lo, hi);
    EXPECT_EQ(lo->Protect, uint32_t(PAGE_READWRITE));
    EXPECT_EQ(hi->Protect, uint32_t(PAGE_READONLY));
    EXPECT_EQ(hi->AllocationBase, lo->AllocationBase);

    // Reserved memory is not listed, its committed head is.
    ASSERT_NE(find(target.U64("resv")), nullptr);
    // Only resv's first page is committed and listed. The page after it is absent.
    EXPECT_EQ(find(target.U64("resv"))->RegionSize, uint64_t(kPage));
    EXPECT_EQ(find(target.U64("resv") + kPage), nullptr);

    EXPECT_NE(Console().find("[++] Reporting " + std::to_string(n) + " memory regions!\n"), std::string::npos);
}

// From an address, the allocation that starts there: exactly its records
// of the whole layout; the region at the address alone when no allocation
// starts there; nothing where nothing is committed.
TEST_F(ServerTest, LayoutFromAnAddressIsTheAllocationStartingThere) {
    // The full layout, fetched once, serves as the reference for each case.
    std::vector<_x64MEMORY_BASIC_INFORMATION> all;
    {
        const TResponse resp = Ask(MakeRequest(CMD_QUERY_MEMORY_LAYOUT, target.Pid()));
        ASSERT_NE(resp.RESP_CODE, RESP_FAILED);
        TTakenSection sec;
        ASSERT_TRUE(sec.Take(resp));
        all.assign(sec.As<_x64MEMORY_BASIC_INFORMATION>(), sec.As<_x64MEMORY_BASIC_INFORMATION>() + resp.RESP_CODE);
    }
    auto same = [](const _x64MEMORY_BASIC_INFORMATION& a, const _x64MEMORY_BASIC_INFORMATION& b) {
        // Records are compared byte for byte.
        return memcmp(&a, &b, sizeof(a)) == 0;
    };
    struct Case {
        const char* name;
        uint64_t at;
        bool whole;      // the allocation's records of the whole layout
        uint32_t count;  // else this many records, the first at the address
    };
    // For example, bound_base expects both records of its allocation. bound, inside that
    // allocation, expects one record covering it. Two pages into resv, where nothing is committed,
    // expects none.
    const Case cases[] = {
        {"the program's image", target.U64("exe_base"), true, 0},
        {"a private allocation of two regions", target.U64("bound_base"), true, 0},
        {"inside an allocation", target.U64("bound"), false, 1},
        {"a committed head", target.U64("resv"), false, 1},
        {"reserved memory", target.U64("resv") + 2 * kPage, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console();
        const TResponse resp = Ask(MakeRequest(CMD_QUERY_MEMORY_LAYOUT, target.Pid(), int64_t(c.at)));
        ASSERT_NE(resp.RESP_CODE, RESP_FAILED);
        TTakenSection sec;
        ASSERT_TRUE(sec.Take(resp));
        ASSERT_GE(sec.Size(), resp.RESP_CODE * sizeof(_x64MEMORY_BASIC_INFORMATION));
        const auto* r = sec.As<_x64MEMORY_BASIC_INFORMATION>();
        if (c.whole) {
            std::vector<_x64MEMORY_BASIC_INFORMATION> want;
            for (const auto& a : all)
                if (a.AllocationBase == c.at) want.push_back(a);
            // bound_base must match at least two records, and every other whole case at least one.
            ASSERT_GE(want.size(), c.at == target.U64("bound_base") ? 2u : 1u);
            // The reply holds exactly the reference records with that AllocationBase, in the same
            // order.
            ASSERT_EQ(resp.RESP_CODE, want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(r[i], want[i])) << i;
        } else {
            ASSERT_EQ(resp.RESP_CODE, c.count);
            if (c.count) {
                EXPECT_LE(r[0].BaseAddress, c.at);
                EXPECT_GT(r[0].BaseAddress + r[0].RegionSize, c.at);
            }
        }
        EXPECT_NE(Console().find("[++] Reporting " + std::to_string(resp.RESP_CODE) + " memory regions!\n"),
                  std::string::npos);
    }
}

struct ReadCase {
    const char* name;
    const char* key;     // block in the target's report
    uint32_t seed;       // its fill
    uint32_t readable;   // bytes of the block from its start that hold the fill
    uint64_t offset;     // first byte asked for, from the block's start
    uint32_t size;
    uint32_t expected;   // RESP_CODE
    int readLines;       // "Reading memory" lines
};

// Example case, "into reserved memory": kPage bytes are read from resv + kPage/2. Only the first
// kPage/2 of them lie in the committed page, so RESP_CODE is kPage/2 and the rest of the section
// is zeros. The "wholly reserved" case gives 0 and no "Reading memory" line.
const ReadCase kReads[] = {
    {"whole block", "buf", kSeedBuf, kBufSize, 0, kBufSize, kBufSize, 1},
    {"across a region boundary", "bound_base", kSeedBound, 2 * kPage, kPage / 2, kPage, kPage, 2},
    {"into reserved memory", "resv", kSeedResv, kPage, kPage / 2, kPage, kPage / 2, 1},
    {"wholly reserved", "resv", kSeedResv, kPage, 2 * kPage, kPage, 0, 0},
    {"no-access page", "noacc", kSeedNoAccess, kPage, 0, kPage, kPage, 1},
    {"guard page", "guard", kSeedGuard, kPage, 0, kPage, kPage, 1},
    {"execute-only page", "exec", kSeedExec, kPage, 0, kPage, kPage, 1},
    {"above 4 GiB", "high", kSeedHigh, kHighSize, 0x10, kPage, kPage, 1},
    {"file view", "mapped", kSeedMapped, kMappedSize, 0, kMappedSize, kMappedSize, 1},
    {"eight bytes", "buf", kSeedBuf, kBufSize, 8, 8, 8, 1},
};

TEST_F(ServerTest, MemoryReadsAreByteExact) {
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        const uint64_t addr = target.U64(c.key) + c.offset;
        // A zero value means the target did not report the block.
        ASSERT_NE(target.U64(c.key), 0u);
        const size_t before = Console().size();
        const TResponse resp = Ask(MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(addr), c.size));
        EXPECT_EQ(resp.SRVPID, server.Pid());
        EXPECT_EQ(resp.RESP_CODE, c.expected);
        TTakenSection sec;
        ASSERT_TRUE(sec.Take(resp));
        // The section holds at least the asked size even when fewer bytes were read.
        ASSERT_GE(sec.Size(), size_t(c.size));
        for (uint32_t i = 0; i < c.size; ++i) {
            const uint64_t pos = c.offset + i;
            // Bytes within readable carry the fill at their offset from the block's start; all
            // others must be zero. For example, "into reserved memory" has readable = kPage, so
            // offsets from kPage onward must be zero.
            const uint8_t want = pos < c.readable ? Pattern(c.seed, pos) : 0;
            ASSERT_EQ(sec.Data()[i], want) << "byte " << i;
        }
        const std::string out = Console().substr(before);
        const std::string pid = std::to_string(target.Pid());
        EXPECT_NE(out.find("[+] Requesting Memory-Region (" + Hex16(addr) + " for PID [" + pid + "]\n"),
                  std::string::npos)
            << out;
        // The number of "Reading memory" lines counts the pieces the server read. The boundary
        // case reads two pieces.
        EXPECT_EQ(int(CountOf(out, "[+] [PID:" + pid + "] Reading memory (")), c.readLines) << out;
        // Two pieces: half a page on each side of the boundary.
        if (c.readLines == 2) {
            // Each piece line ends with its size, 0x800.
            EXPECT_EQ(CountOf(out, ") [0x0000000000000800]\n"), 2u) << out;
        }
        // The "Copied" line states the asked size, not RESP_CODE. For "into reserved memory" it
        // says kPage bytes, while RESP_CODE is kPage/2.
        EXPECT_NE(out.find("[++] Copied " + std::to_string(c.size) + " bytes of memory from " + Hex16(addr) + " !\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(ServerTest, ReadsLeaveProtectionsAsTheyWere) {
    struct {
        const char* key;
        DWORD protect;
    } blocks[] = {{"noacc", PAGE_NOACCESS}, {"guard", PAGE_READWRITE | PAGE_GUARD}, {"exec", PAGE_EXECUTE},
                  {"bound", PAGE_READONLY}, {"buf", PAGE_READWRITE}};
    for (auto& b : blocks) {
        SCOPED_TRACE(b.key);
        // A full page is read from each block, including the no-access, guard and execute-only
        // ones, and all of them must return kPage.
        const TResponse resp = Ask(MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(target.U64(b.key)), kPage));
        EXPECT_EQ(resp.RESP_CODE, kPage);
        MEMORY_BASIC_INFORMATION mbi;
        ASSERT_EQ(VirtualQueryEx(target.Process(), reinterpret_cast<LPCVOID>(uintptr_t(target.U64(b.key))), &mbi,
                                 sizeof(mbi)),
                  sizeof(mbi));
        // The system's own query must still show each block's original protection after the read.
        EXPECT_EQ(mbi.Protect, b.protect);
    }
}

TEST_F(ServerTest, ThreadsAreThoseOfTheWholeSystemWhateverThePid) {
    const DWORD self = GetCurrentProcessId(), selfTid = GetCurrentThreadId();
    // Pid 0 and an arbitrary pid must both return the threads of the whole system.
    for (uint32_t pid : {0u, 1234u}) {
        SCOPED_TRACE(pid);
        const TResponse resp = Ask(MakeRequest(CMD_QUERY_THREADS, pid));
        ASSERT_NE(resp.RESP_CODE, RESP_FAILED);
        TTakenSection sec;
        ASSERT_TRUE(sec.Take(resp));
        ASSERT_GE(sec.Size(), resp.RESP_CODE * sizeof(aThread));
        std::set<std::pair<uint32_t, uint32_t>> all;
        for (uint32_t i = 0; i < resp.RESP_CODE; ++i) all.insert({sec.As<aThread>()[i].PID, sec.As<aThread>()[i].TID});
        for (uint64_t tid : target.List("tids")) EXPECT_TRUE(all.count({target.Pid(), uint32_t(tid)})) << tid;
        // The test's own thread is in the list too, which shows the list is system-wide.
        EXPECT_TRUE(all.count({self, selfTid}));
        EXPECT_NE(Console().find("[++] Reporting " + std::to_string(resp.RESP_CODE) + " threads!\n"),
                  std::string::npos);
    }
}

TEST_F(ServerTest, ContextHoldsTheDebugRegistersTheTargetSet) {
    // For this command, the request's pid slot carries the id of the thread that set the debug
    // registers.
    const TResponse resp = Ask(MakeRequest(CMD_QUERY_CONTEXT, uint32_t(target.U64("dr_tid"))));
    ASSERT_EQ(resp.RESP_CODE, CONTEXT64_SIZE);
    TTakenSection sec;
    ASSERT_TRUE(sec.Take(resp));
    ASSERT_GE(sec.Size(), size_t(CONTEXT64_SIZE));
    const TContext64& ctx = *sec.As<TContext64>();
    EXPECT_EQ(ctx.CFlags, CONTEXT64_FLAGS);
    EXPECT_EQ(uint64_t(ctx.Dr0), target.U64("dr0"));
    EXPECT_EQ(uint64_t(ctx.Dr1), target.U64("dr1"));
    EXPECT_EQ(uint64_t(ctx.Dr2), target.U64("dr2"));
    EXPECT_EQ(uint64_t(ctx.Dr3), target.U64("dr3"));
    EXPECT_EQ(uint64_t(ctx.Dr7), kDr7);
    // dr0 must be nonzero; otherwise matching it would prove nothing.
    EXPECT_NE(target.U64("dr0"), 0u);

    // A thread that does not exist: failure, no section, the line all the same.
    const size_t before = Console().size();
    // A thread id that no thread is expected to have.
    const TResponse none = Ask(MakeRequest(CMD_QUERY_CONTEXT, 0x7FFFFFF0u));
    EXPECT_EQ(none.RESP_CODE, RESP_FAILED);
    EXPECT_EQ(none.MAPPING_HANDLE, 0u);
    EXPECT_EQ(none.SRVPID, server.Pid());
    EXPECT_NE(Console().substr(before).find("[++] Reporting thread context!\n"), std::string::npos);
}

TEST_F(ServerTest, HostileRequestsGetTheFailureReplyAndServingGoesOn) {
    const TRequest good = MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(target.U64("buf")), 16);
    struct {
        const char* name;
        TRequest req;
        DWORD len;
    } cases[] = {
        {"short message", good, REQUEST_USED_BYTES},
        {"one byte short", good, sizeof(TRequest) - 1},
        {"zero-length message", good, 0},
        {"zero count", MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(target.U64("buf")), 0), sizeof(TRequest)},
        {"negative count", MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(target.U64("buf")), -1),
         sizeof(TRequest)},
        {"count over 0x7FFFFFFF",
         MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(target.U64("buf")), 0x80000000LL), sizeof(TRequest)},
        {"count over 4 GiB",
         MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(target.U64("buf")), 0x100000010LL), sizeof(TRequest)},
        {"wrapping range", MakeRequest(CMD_QUERY_MEMORY_READ, target.Pid(), int64_t(0xFFFFFFFFFFFFF000ULL), 0x2000),
         sizeof(TRequest)},
        {"unknown command", MakeRequest(4, target.Pid()), sizeof(TRequest)},
        {"target that does not exist", MakeRequest(CMD_QUERY_MODULES, 0xFFFFFFF0u), sizeof(TRequest)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TResponse resp;
        // The reply is pre-filled with 0xCC, so every field checked below must have been written
        // by the server.
        memset(&resp, 0xCC, sizeof(resp));
        DWORD got = 0;
        // Each case is sent with its own length. A full-length TResponse must still come back.
        ASSERT_TRUE(client.Send(&c.req, c.len, &resp, sizeof(resp), &got)) << GetLastError();
        ASSERT_EQ(got, sizeof(TResponse));
        EXPECT_EQ(resp.RESP_CODE, RESP_FAILED);
        EXPECT_EQ(resp.MAPPING_HANDLE, 0u);
        EXPECT_EQ(resp.SRVPID, server.Pid());
    }
    // The same connection still serves...
    TResponse resp = Ask(good);
    // After ten rejected requests, the same connection still reads 16 bytes of buf.
    EXPECT_EQ(resp.RESP_CODE, 16u);
    // ...and so does the next client.
    TRawClient second;
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(second.Ask(MakeRequest(CMD_QUERY_MODULES, target.Pid()), resp));
    // The second client's module count must match what the target reported.
    EXPECT_EQ(resp.RESP_CODE, target.U64("modcount"));
    EXPECT_TRUE(server.Running());
    second.Close();
}

// Each connection keeps its own reply section: another client's request in
// between does not take it away (nor hand over the other's data under the
// same handle value).
TEST_F(ServerTest, AnotherClientsRequestLeavesTheSectionToBeTaken) {
    TRawClient other;
    ASSERT_TRUE(other.Open());
    const TResponse mods = Ask(MakeRequest(CMD_QUERY_MODULES, target.Pid()));
    // The first client's reply is received, but its section is not taken yet.
    ASSERT_EQ(mods.RESP_CODE, target.U64("modcount"));
    TResponse threads;
    ASSERT_TRUE(other.Ask(MakeRequest(CMD_QUERY_THREADS, 0), threads));
    ASSERT_NE(threads.RESP_CODE, RESP_FAILED);

    TTakenSection sec;
    // Only now, after the other client's thread request, is the first section taken. It must still
    // hold the module entries.
    ASSERT_TRUE(sec.Take(mods));
    ASSERT_GE(sec.Size(), mods.RESP_CODE * sizeof(x64MODULEENTRY32W));
    EXPECT_EQ(uint64_t(sec.As<x64MODULEENTRY32W>()[0].modBaseAddr), target.U64("exe_base"));
    for (uint32_t i = 0; i < mods.RESP_CODE; ++i) EXPECT_EQ(sec.As<x64MODULEENTRY32W>()[i].dwSize, 1080u) << i;
    TTakenSection sec2;
    ASSERT_TRUE(sec2.Take(threads));
    bool sawTarget = false;
    for (uint32_t i = 0; i < threads.RESP_CODE; ++i) sawTarget |= sec2.As<aThread>()[i].PID == target.Pid();
    EXPECT_TRUE(sawTarget);
    other.Close();
}

// The ways a client can go: the server notices each of them on its next
// read or write of that connection.
enum class Leave { Close, Oversized, CloseBeforeReply, KilledMidRequest };
// The expected console line for each way a client leaves. An empty line means the test does not
// wait for any particular line.
const struct {
    const char* name;
    Leave how;
    const char* line;  // the server's line for it ("" when it depends on timing)
} kLeaves[] = {
    {"closes its end", Leave::Close, "[-] Client disconnected while processing (109)...\n"},
    {"sends a message longer than the buffer", Leave::Oversized, "[-] Receiving client commands failed... (234).\n"},
    {"closes before its reply is written", Leave::CloseBeforeReply, ""},
    {"is killed with a request pending", Leave::KilledMidRequest, ""},
};

// Connects a client and lets it leave in the given way.
void ClientLeaves(Leave how, TChildProcess& server) {
    // The environment variable is set only while this child starts and is cleared afterwards, so
    // later children do not inherit it.
    if (how == Leave::KilledMidRequest) {
        // A client program beside the server that sends a request and is
        // ended before it reads the reply.
        SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"client");
        TChildProcess client;
        ASSERT_TRUE(client.Start(BinPath(L"target_fakesrv.exe")));
        SetEnvironmentVariableW(L"KV_FAKESRV_MODE", nullptr);
        // The child is killed only after it reports its request sent and the server logs that
        // request for the child's pid.
        ASSERT_TRUE(client.WaitForOutput("sent=1", 20000)) << client.Output();
        ASSERT_TRUE(server.WaitForOutput("[+] Requesting Modules for PID [" + std::to_string(client.Pid()) + "]", 10000))
            << server.Output();
        client.Kill();
        return;
    }
    TRawClient c;
    ASSERT_TRUE(c.Open());
    // The client is served once before closing, so the server has really taken the connection.
    if (how == Leave::Close) {
        // Served once first: a client that is gone before the server took
        // the connection was never one.
        TResponse resp;
        ASSERT_TRUE(c.Ask(MakeRequest(CMD_QUERY_THREADS, 0), resp));
    } else if (how == Leave::Oversized) {
        // The 2000-byte message is expected to fail on the client side. The server logs error 234
        // for it.
        std::string big(2000, 'x');
        TResponse resp;
        DWORD got = 0;
        EXPECT_FALSE(c.Send(big.data(), DWORD(big.size()), &resp, sizeof(resp), &got));
    } else if (how == Leave::CloseBeforeReply) {
        const TRequest req = MakeRequest(CMD_QUERY_THREADS, 0);
        DWORD n = 0;
        // The request is written but the reply is never read before closing.
        ASSERT_TRUE(WriteFile(c.Handle(), &req, sizeof(req), &n, nullptr));
    }
    c.Close();
}

TEST_F(ServerTest, AClientLeavingInAnyWayDoesNotEndTheServerForAnother) {
    for (auto& c : kLeaves) {
        SCOPED_TRACE(c.name);
        const size_t before = Console().size();
        ASSERT_NO_FATAL_FAILURE(ClientLeaves(c.how, server));
        if (*c.line) {
            ASSERT_TRUE(server.WaitForOutput(c.line, 10000)) << Console();
        }
        // The short pause gives the server time to react to the departure before it is checked to
        // be running.
        Sleep(300);
        ASSERT_TRUE(server.Running()) << Console().substr(before);
        // The first client is still served.
        const TResponse resp = Ask(MakeRequest(CMD_QUERY_MODULES, target.Pid()));
        EXPECT_EQ(resp.RESP_CODE, target.U64("modcount"));
    }
}

TEST(ServerEnd, TheLastClientLeavingInAnyWayEndsTheServerWithZero) {
    TTargetProcess target;
    ASSERT_TRUE(target.Start()) << target.Output();
    for (auto& c : kLeaves) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh server, because the server ends when its only client leaves.
        KillRunningServer();
        TChildProcess server;
        ASSERT_TRUE(server.Start(BinPath(L"Varnholde.exe")));
        ASSERT_TRUE(server.WaitForOutput("[+] Waiting for client connection...", 20000)) << server.Output();
        ASSERT_NO_FATAL_FAILURE(ClientLeaves(c.how, server));
        DWORD code = 1;
        // The exit code starts at 1, so reading 0 proves WaitExit filled it in.
        ASSERT_TRUE(server.WaitExit(10000, &code)) << NoCR(server.Poll());
        EXPECT_EQ(code, 0u);
        if (*c.line) {
            EXPECT_NE(NoCR(server.Poll()).find(c.line), std::string::npos) << server.Output();
        }
    }
    target.Stop();
}

// Only programs in the server's own folder are served; one from elsewhere
// is refused at once and does not keep the server alive.
TEST_F(ServerTest, AClientFromAnotherFolderIsRefused) {
    const std::wstring dir = UniqueTempPath(L"client", L"");
    // A copy of the fake client is placed in a new temporary folder, outside the server's folder.
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring elsewhere = dir + L"\\target_fakesrv.exe";
    ASSERT_TRUE(CopyFileW(BinPath(L"target_fakesrv.exe").c_str(), elsewhere.c_str(), FALSE));
    const struct {
        const char* name;
        std::wstring exe;
        bool served;
    } cases[] = {
        {"beside the server", BinPath(L"target_fakesrv.exe"), true},
        {"in another folder", elsewhere, false},
    };
    // "ask" mode is used for both children and is cleared once the loop ends.
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", L"ask");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Console().size();
        TChildProcess other;
        ASSERT_TRUE(other.Start(c.exe));
        ASSERT_TRUE(other.WaitExit(20000));
        const std::string out = NoCR(other.Poll());
        const std::string refused = "[-] Refusing client [" + std::to_string(other.Pid()) + "] (";
        if (c.served) {
            // A served client prints "got=24 err=0". A refused one gets nothing and a nonzero
            // error, and the server's refusal line names the copy's path.
            EXPECT_NE(out.find("got=24 err=0\n"), std::string::npos) << out;
            EXPECT_EQ(Console().substr(before).find(refused), std::string::npos) << Console();
        } else {
            EXPECT_NE(out.find("got=0 err="), std::string::npos) << out;
            EXPECT_EQ(out.find("err=0\n"), std::string::npos) << out;
            ASSERT_TRUE(server.WaitForOutput(refused, 5000)) << Console();
            EXPECT_NE(Lower(Widen(Console().substr(before))).find(Lower(elsewhere)), std::wstring::npos) << Console();
        }
    }
    SetEnvironmentVariableW(L"KV_FAKESRV_MODE", nullptr);
    DeleteFileW(elsewhere.c_str());
    RemoveDirectoryW(dir.c_str());
    EXPECT_TRUE(server.Running());
    // Only our client is left: when it goes, the server goes.
    client.Close();
    DWORD code = 1;
    EXPECT_TRUE(server.WaitExit(10000, &code));
    EXPECT_EQ(code, 0u);
}

// A read of up to 2 GB gets a section as long as what can be read, not as
// long as what was asked for.
TEST_F(ServerTest, AHugeReadGetsASectionOnlyAsLongAsWhatWasRead) {
    // 2 GB is reserved in the test's own process, but only the first page is committed and filled.
    const SIZE_T reserve = SIZE_T(0x80000000u);
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(VirtualAlloc(base, kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
    for (uint32_t i = 0; i < kPage; ++i) base[i] = Pattern(kSeedBuf, i);
    const TResponse resp =
        Ask(MakeRequest(CMD_QUERY_MEMORY_READ, GetCurrentProcessId(), int64_t(uintptr_t(base)), MAX_MEMORY_READ));
    EXPECT_EQ(resp.RESP_CODE, kPage);
    TTakenSection sec;
    ASSERT_TRUE(sec.Take(resp));
    // The section is exactly one page long, matching the bytes actually read.
    EXPECT_EQ(sec.Size(), size_t(kPage));
    for (uint32_t i = 0; i < kPage; ++i) ASSERT_EQ(sec.Data()[i], Pattern(kSeedBuf, i)) << i;
    // The section is released before the reservation is freed.
    sec.Release();
    VirtualFree(base, 0, MEM_RELEASE);
}

TEST_F(ServerTest, ASecondInstanceCountsDownAndExitsWhileTheFirstServes) {
    TChildProcess second;
    ASSERT_TRUE(second.Start(BinPath(L"Varnholde.exe")));
    DWORD code = 0;
    ASSERT_TRUE(second.WaitExit(20000, &code));
    EXPECT_EQ(code, 1u);
    // The second instance's whole output must match exactly, countdown included, and it exits with
    // 1.
    EXPECT_EQ(NoCR(second.Output()), "[-] Instance already running\nExiting...\n3\n2\n1\n");
    const TResponse resp = Ask(MakeRequest(CMD_QUERY_MODULES, target.Pid()));
    EXPECT_EQ(resp.RESP_CODE, target.U64("modcount"));
    // The first server still answers, and the reply carries its pid.
    EXPECT_EQ(resp.SRVPID, server.Pid());
}

TEST_F(ServerTest, ADisconnectEndsTheServerWithZero) {
    const TResponse resp = Ask(MakeRequest(CMD_QUERY_THREADS, 0));
    EXPECT_NE(resp.RESP_CODE, RESP_FAILED);
    client.Close();
    DWORD code = 1;
    ASSERT_TRUE(server.WaitExit(10000, &code));
    EXPECT_EQ(code, 0u);
    const std::string out = Console();
    EXPECT_NE(out.find("[-] Client disconnected while processing (109)...\n"), std::string::npos) << out;
    // Only one connection line appears, so the server did not wait for another client before
    // exiting.
    EXPECT_EQ(CountOf(out, "[+] Client connected! Waiting for Client command....\n"), 1u) << out;
}

TEST_F(ServerTest, ThePipeAdmitsOnlyAdministratorsAndSystemAtHighIntegrity) {
    PACL dacl = nullptr, sacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(client.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
              DWORD(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    auto sidText = [](PSID sid) {
        LPWSTR s = nullptr;
        EXPECT_TRUE(ConvertSidToStringSidW(sid, &s));
        std::wstring r = s ? s : L"";
        LocalFree(s);
        return r;
    };
    std::set<std::wstring> sids;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        // Every DACL entry must be an access-allowed entry.
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
        sids.insert(sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    LocalFree(sd);
    // The DACL allows exactly two SIDs: Local System (S-1-5-18) and the Administrators group
    // (S-1-5-32-544).
    EXPECT_EQ(sids, (std::set<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"}));

    // Not the user who runs it.
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The buffer is aligned to 8 bytes so it can be read as a TOKEN_USER.
    alignas(8) uint8_t buf[256];
    DWORD len;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof(buf), &len));
    CloseHandle(token);
    // The SID of the user running the test must not be among the allowed ones.
    EXPECT_EQ(sids.count(sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid)), 0u);

    // The high integrity label, no writing up.
    ASSERT_EQ(GetSecurityInfo(client.Handle(), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              &sacl, &sd),
              DWORD(ERROR_SUCCESS));
    ASSERT_NE(sacl, nullptr);
    ASSERT_EQ(sacl->AceCount, 1);
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(sacl, 0, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ace->AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    auto* label = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    // S-1-16-12288 is the high mandatory level. The label's mask forbids writes from lower levels.
    EXPECT_EQ(sidText(&label->SidStart), L"S-1-16-12288");
    EXPECT_EQ(label->Mask, DWORD(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
    LocalFree(sd);
}

// More threads than the protocol's smallest thread section holds.
TEST(ServerLists, AThreadListLongerThanTheSmallestSectionArrivesWhole) {
    KillRunningServer();
    TTargetProcess target;
    ASSERT_TRUE(target.Start(L"hooktarget", L"manythreads")) << target.Output();
    TChildProcess server;
    ASSERT_TRUE(server.Start(BinPath(L"Varnholde.exe")));
    TRawClient client;
    ASSERT_TRUE(client.Open());
    TResponse resp;
    ASSERT_TRUE(client.Ask(MakeRequest(CMD_QUERY_THREADS, 0), resp));
    ASSERT_NE(resp.RESP_CODE, RESP_FAILED);
    // The target is started in "manythreads" mode. The reply must hold more threads than
    // SECTION_SIZE_THREADS can fit.
    EXPECT_GT(resp.RESP_CODE, SECTION_SIZE_THREADS / sizeof(aThread));
    TTakenSection sec;
    ASSERT_TRUE(sec.Take(resp));
    ASSERT_GE(sec.Size(), resp.RESP_CODE * sizeof(aThread));
    std::set<uint32_t> ofTarget;
    for (uint32_t i = 0; i < resp.RESP_CODE; ++i)
        if (sec.As<aThread>()[i].PID == target.Pid()) ofTarget.insert(sec.As<aThread>()[i].TID);
    // The entries with the target's pid must match its reported thread count, and every reported
    // tid must appear among them.
    EXPECT_EQ(ofTarget.size(), target.U64("threadcount"));
    for (uint64_t tid : target.List("tids")) EXPECT_TRUE(ofTarget.count(uint32_t(tid))) << tid;
    EXPECT_NE(NoCR(server.Poll()).find("[++] Reporting " + std::to_string(resp.RESP_CODE) + " threads!\n"),
              std::string::npos);
    sec.Release();
    client.Close();
    server.WaitExit(5000);
    server.Kill();
    target.Stop();
}

// Someone else's pipe under the server's name: the server refuses to share it.
TEST(ServerStart, APipeMadeByAnotherProgramIsNotJoined) {
    KillRunningServer();
    // The pipe name is taken before the server starts, using the server's own pipe name.
    HANDLE squat = CreateNamedPipeW(kvwire::kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                    PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    ASSERT_NE(squat, INVALID_HANDLE_VALUE);
    TChildProcess server;
    ASSERT_TRUE(server.Start(BinPath(L"Varnholde.exe")));
    DWORD code = 0;
    EXPECT_TRUE(server.WaitExit(20000, &code));
    // The server must exit with 0xFFFFFFFF and log that CreateNamedPipe failed.
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_NE(NoCR(server.Output()).find("[-] CreateNamedPipe failed, GLE="), std::string::npos) << server.Output();
    server.Kill();
    CloseHandle(squat);
}

}  // namespace
