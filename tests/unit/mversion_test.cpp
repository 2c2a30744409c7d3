// System facts: version word and text, processor and core counts on scripted
// processors, and the privilege switch through a scripted token layer.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "RecordingSink.h"
#include "TestUtil.h"
#include "gClasses.h"
#include "mVersion.h"

namespace {

TEST(VersionWord, ComposedFromEnvironmentBlockFields) {
    // The build goes into the high 16 bits, the minor version into bits 8 to 15 and the major
    // version into the low byte. For example, build 7601 is 0x1DB1, which gives 0x1DB10106.
    EXPECT_EQ(ComposeVersionWord(2, 7601, 1, 6), 0x1DB10106u);
    EXPECT_EQ(ComposeVersionWord(2, 2600, 1, 5), 0x0A280105u);
    EXPECT_EQ(ComposeVersionWord(2, 0, 0, 10), 0x0000000Au);
}

TEST(VersionText, Table) {
    // Versions 6.2 and 10.0 give empty parentheses. The HT suffix appears only when the logical
    // count exceeds the core count and shows the difference: 8 logical - 4 cores = "+4". AMD64 and
    // IA64 are shown between dashes instead of "x86".
    struct Case {
        uint32_t major, minor, cores, ht;
        uint16_t arch;
        const wchar_t* text;
    } cases[] = {
        {6, 1, 4, 8, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 6.1 (Windows 7) x86 | 4 Cores (+4 HT-Cores) ]"},
        {6, 1, 2, 2, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 6.1 (Windows 7) x86 | 2 Cores ]"},
        {10, 0, 4, 4, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 10.0 () x86 | 4 Cores ]"},
        {6, 2, 1, 1, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 6.2 () x86 | 1 Cores ]"},
        {5, 2, 2, 4, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 5.2 (Windows 2003) x86 | 2 Cores (+2 HT-Cores) ]"},
        {5, 0, 1, 1, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 5.0 (Windows 2000) x86 | 1 Cores ]"},
        {5, 1, 1, 1, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 5.1 (Windows XP) x86 | 1 Cores ]"},
        {6, 0, 1, 1, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 6.0 (Windows Vista) x86 | 1 Cores ]"},
        {4, 0, 1, 1, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 4.0 (Windows NT 3/4) x86 | 1 Cores ]"},
        {3, 51, 1, 1, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 3.51 (Windows NT 3/4) x86 | 1 Cores ]"},
        // Fewer logical processors than cores adds nothing.
        {6, 1, 4, 2, PROCESSOR_ARCHITECTURE_INTEL, L"[VER 6.1 (Windows 7) x86 | 4 Cores ]"},
        {6, 1, 4, 8, PROCESSOR_ARCHITECTURE_AMD64, L"[VER 6.1 (Windows 7) -AMD64- | 4 Cores (+4 HT-Cores) ]"},
        {6, 1, 2, 2, PROCESSOR_ARCHITECTURE_IA64, L"[VER 6.1 (Windows 7) -IA64- | 2 Cores ]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildVersionString(c.major, c.minor, c.cores, c.ht, c.arch), c.text) << c.major << "." << c.minor;
}

// The version block of the build's own width, as the system reports it.
TEST(VersionWord, ThisSystem) {
    ASSERT_TRUE(GetVersions());
    OSVERSIONINFOW vi;
    ASSERT_TRUE(SystemVersion(vi));
    // The global version word matches the one built from the system's own version record.
    EXPECT_EQ(g_dwVersion, ComposeVersionWord(2, uint16_t(vi.dwBuildNumber), vi.dwMinorVersion, vi.dwMajorVersion));
    BOOL wow = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow);
    // A 32-bit build on a 64-bit system counts as 64-bit through WOW64.
    EXPECT_EQ(g_b64Bit, sizeof(void*) == 8 || wow);
    // The architecture as the program itself sees it.
    const std::wstring arch = sizeof(void*) == 8 ? L") -AMD64- | " : L") x86 | ";
    EXPECT_NE(g_sVersionString.find(arch), std::wstring::npos);
}

// A scripted machine: per processor its APIC id; leaf 1 answers with the id
// of the processor the thread is pinned to.
class FakeCpu : public TProcessorAccess {
public:
    std::string vendor = "GenuineIntel";
    uint32_t maxLeaf = 11;
    bool htFlag = true;
    uint32_t logicalPerPackage = 2;
    uint32_t coresPerPackage = 1;  // leaf 4
    std::vector<uint32_t> apic = {0, 1};
    uint64_t processMask = 0b11;
    bool affinityQueryOk = true;
    bool cpuidOk = true;
    uint64_t threadMask = 0b11;
    uint32_t systemCount = 7;
    std::vector<int> visited;

    // Leaf 0 returns the highest leaf, with the vendor split across ebx, edx and ecx in that
    // order. Leaf 1 puts the APIC id in bits 24 to 31, the logical count in bits 16 to 23 and the
    // HT flag in edx bit 28. Leaf 4 puts cores - 1 in bits 26 to 31. apic.at throws if the pinned
    // processor has no id.
    bool Cpuid(uint32_t leaf, uint32_t, TCpuidRegs& r) override {
        if (!cpuidOk) return false;
        r = {};
        if (leaf == 0) {
            r.eax = maxLeaf;
            std::memcpy(&r.ebx, vendor.data(), 4);
            std::memcpy(&r.edx, vendor.data() + 4, 4);
            std::memcpy(&r.ecx, vendor.data() + 8, 4);
        } else if (leaf == 1) {
            const int cpu = std::countr_zero(threadMask);
            r.ebx = (apic.at(size_t(cpu)) << 24) | (logicalPerPackage << 16);
            r.edx = htFlag ? (1u << 28) : 0;
        } else if (leaf == 4) {
            r.eax = (coresPerPackage - 1) << 26;
        }
        return true;
    }
    bool GetProcessAffinityMask(uint64_t& p, uint64_t& s) override {
        p = processMask;
        s = processMask;
        return affinityQueryOk;
    }
    uint64_t SetThreadAffinityMask(uint64_t m) override {
        // Refuses an empty mask or bits outside the process mask by returning 0, as the real call
        // signals failure. Only single-processor pins are recorded in visited.
        if (m == 0 || (m & ~processMask)) return 0;
        const uint64_t old = threadMask;
        threadMask = m;
        if (std::popcount(m) == 1) visited.push_back(std::countr_zero(m));
        return old;
    }
    void Sleep0() override {}
    uint32_t SystemProcessorCount() override { return systemCount; }
};

class CoreCount : public ::testing::Test {
protected:
    void SetUp() override { SetProcessorAccess(&cpu); }
    void TearDown() override { SetProcessorAccess(nullptr); }
    FakeCpu cpu;
};

TEST_F(CoreCount, Machines) {
    struct Case {
        const char* what;
        const char* vendor;
        uint32_t maxLeaf;
        bool ht;
        uint32_t logicalPerPackage, coresPerPackage;
        std::vector<uint32_t> apic;
        uint64_t mask;
        uint32_t cores, logical;
    } cases[] = {
        {"HT, one core of two logical", "GenuineIntel", 11, true, 2, 1, {0, 1}, 0b11, 1, 2},
        {"4 cores, 8 logical", "GenuineIntel", 11, true, 8, 4, {0, 1, 2, 3, 4, 5, 6, 7}, 0xFF, 4, 8},
        {"two packages of 2 cores with HT", "GenuineIntel", 11, true, 4, 2,
         {0, 1, 2, 3, 16, 17, 18, 19}, 0xFF, 4, 8},
        {"4 cores without HT", "GenuineIntel", 11, false, 4, 4, {0, 1, 2, 3}, 0xF, 4, 4},
        {"not Intel, no leaf 4", "AuthenticAMD", 1, true, 2, 1, {0, 1, 2}, 0b111, 3, 3},
        {"Intel without HT flag, one core", "GenuineIntel", 11, false, 1, 1, {0, 1}, 0b11, 2, 2},
        {"affinity 0 and 2 only", "GenuineIntel", 11, true, 2, 1, {0, 1, 2, 3}, 0b101, 2, 2},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh fake so no scripted state carries over. Both masks equal
        // the case mask, which must be unchanged afterwards.
        cpu = FakeCpu();
        cpu.vendor = c.vendor;
        cpu.maxLeaf = c.maxLeaf;
        cpu.htFlag = c.ht;
        cpu.logicalPerPackage = c.logicalPerPackage;
        cpu.coresPerPackage = c.coresPerPackage;
        cpu.apic = c.apic;
        cpu.processMask = c.mask;
        cpu.threadMask = c.mask;
        EXPECT_EQ(AvailableProcessorCount(), c.logical) << c.what;
        EXPECT_EQ(AvailableProcessorCoreCount(), c.cores) << c.what;
        EXPECT_EQ(cpu.threadMask, c.mask) << c.what << ": affinity restored";
    }
}

// With a process mask of 0b101, only processors 0 and 2 are pinned. Their ids 0 and 4 lie in
// different cores when there are 8 logical processors per 4 cores, which gives 2 cores.
TEST_F(CoreCount, VisitsOnlyProcessorsOfTheProcessMask) {
    cpu.apic = {0, 2, 4, 6};
    cpu.logicalPerPackage = 8;
    cpu.coresPerPackage = 4;
    cpu.processMask = cpu.threadMask = 0b101;
    EXPECT_EQ(AvailableProcessorCoreCount(), 2u);
    EXPECT_EQ(cpu.visited, (std::vector<int>{0, 2}));
}

TEST_F(CoreCount, FallsBackWhenIdentificationFails) {
    cpu.processMask = cpu.threadMask = 0b1111;
    cpu.apic = {0, 1, 2, 3};
    cpu.cpuidOk = false;
    // Without processor identification, the core count falls back to the four processors of the
    // mask.
    EXPECT_EQ(AvailableProcessorCoreCount(), 4u);
    cpu.cpuidOk = true;
    cpu.affinityQueryOk = false;  // no mask: the core walk stops, the system count stands in
    EXPECT_EQ(AvailableProcessorCount(), 7u);
    EXPECT_EQ(AvailableProcessorCoreCount(), 7u);
}

TEST_F(CoreCount, IdentificationRaisingInTheWalkRestoresAffinity) {
    cpu.processMask = cpu.threadMask = 0b1111;
    cpu.apic = {0, 1};  // processor 2 has no scripted id: leaf 1 raises there
    cpu.logicalPerPackage = 4;
    cpu.coresPerPackage = 4;
    // Pinning to processor 2 makes leaf 1 throw. The count falls back to the 4 logical processors,
    // and the thread mask is still restored to 0b1111.
    EXPECT_EQ(AvailableProcessorCoreCount(), 4u);  // the logical count stands in
    EXPECT_EQ(cpu.threadMask, 0b1111u);
}

TEST(CoreCountReal, AtLeastOneAndNoMoreThanLogical) {
    const uint32_t logical = AvailableProcessorCount();
    const uint32_t cores = AvailableProcessorCoreCount();
    EXPECT_GE(cores, 1u);
    EXPECT_GE(logical, 1u);
    // Holds for any real machine: at least one of each, and no more cores than logical processors.
    EXPECT_LE(cores, logical);
}

// --- privileges ---

class FakeToken : public TTokenAccess {
public:
    DWORD openErr = 0, lookupErr = 0, adjustErr = 0;
    BOOL adjustResult = TRUE;
    int opened = 0, closed = 0, adjusted = 0;
    DWORD access = 0, attributes = 0xFFFF;
    std::wstring looked;

    // The requested access is recorded before any failure, so the test can check it on every path.
    // A successful open hands out the fixed handle that CloseHandle later checks.
    BOOL OpenProcessToken(DWORD a, HANDLE* t) override {
        access = a;
        if (openErr) {
            SetLastError(openErr);
            return FALSE;
        }
        ++opened;
        *t = reinterpret_cast<HANDLE>(0x1234);
        return TRUE;
    }
    BOOL LookupPrivilegeValueW(const wchar_t* name, LUID* luid) override {
        looked = name;
        if (lookupErr) {
            SetLastError(lookupErr);
            return FALSE;
        }
        luid->LowPart = 20;
        luid->HighPart = 0;
        return TRUE;
    }
    BOOL AdjustTokenPrivileges(HANDLE, TOKEN_PRIVILEGES* s, DWORD, TOKEN_PRIVILEGES*, DWORD*) override {
        ++adjusted;
        attributes = s->Privileges[0].Attributes;
        EXPECT_EQ(s->PrivilegeCount, 1u);
        EXPECT_EQ(s->Privileges[0].Luid.LowPart, 20u);
        // Sets the last error even on success, as the real call does. A TRUE result with
        // ERROR_NOT_ALL_ASSIGNED still means the privilege was not granted, and setting 0 clears
        // any stale error.
        SetLastError(adjustErr);
        return adjustResult;
    }
    BOOL CloseHandle(HANDLE h) override {
        EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x1234));
        ++closed;
        return TRUE;
    }
};

class Privilege : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        SetTokenAccess(&token);
    }
    void TearDown() override {
        SetTokenAccess(nullptr);
        SinkTest::TearDown();
    }
    FakeToken token;
};

TEST_F(Privilege, Paths) {
    struct Case {
        const char* what;
        DWORD openErr, lookupErr;
        BOOL adjustResult;
        DWORD adjustErr;
        bool enable;
        bool result;
        DWORD loggedErr;  // 0: no line
    } cases[] = {
        {"granted", 0, 0, TRUE, 0, true, true, 0},
        {"disabled", 0, 0, TRUE, 0, false, true, 0},
        {"not held by the account", 0, 0, TRUE, ERROR_NOT_ALL_ASSIGNED, true, false, ERROR_NOT_ALL_ASSIGNED},
        {"adjustment refused", 0, 0, FALSE, ERROR_ACCESS_DENIED, true, false, ERROR_ACCESS_DENIED},
        {"unknown name", 0, ERROR_NO_SUCH_PRIVILEGE, TRUE, 0, true, false, 0},
        {"token not opened", ERROR_ACCESS_DENIED, 0, TRUE, 0, true, false, 0},
    };
    for (const auto& c : cases) {
        token = FakeToken();
        token.openErr = c.openErr;
        token.lookupErr = c.lookupErr;
        token.adjustResult = c.adjustResult;
        token.adjustErr = c.adjustErr;
        sink.lines.clear();
        SetLastError(0);
        EXPECT_EQ(NTSetPrivilege(L"SeDebugPrivilege", c.enable), c.result) << c.what;
        // The token is opened with adjust and query rights in every case, including the one where
        // the open fails.
        EXPECT_EQ(token.access, DWORD(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY)) << c.what;
        // Every token that was opened is closed again, whichever step failed.
        EXPECT_EQ(token.closed, token.opened) << c.what << ": token handle closed";
        if (token.adjusted) {
            // Enabling sets SE_PRIVILEGE_ENABLED, and disabling passes 0 attributes.
            EXPECT_EQ(token.attributes, c.enable ? DWORD(SE_PRIVILEGE_ENABLED) : 0u) << c.what;
        }
        if (c.loggedErr) {
            ASSERT_EQ(sink.lines.size(), 1u) << c.what;
            EXPECT_EQ(Body(sink.lines[0].text), L"Cannot acquire debug privileges! [" + std::to_wstring(c.loggedErr) +
                                                    L": " + SysErrorMessage(c.loggedErr) + L"]")
                << c.what;
            EXPECT_EQ(sink.lines[0].colour, clLogRed);
        } else {
            EXPECT_TRUE(sink.lines.empty()) << c.what;
        }
    }
}

TEST_F(Privilege, StaleErrorBeforeTheCallDoesNotCount) {
    // The ERROR_FILE_NOT_FOUND left over from before the call must not be taken as a failure. The
    // success is reported because the adjustment sets the last error itself.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(NTSetPrivilege(L"SeDebugPrivilege", true));
    EXPECT_TRUE(sink.lines.empty());
}

}  // namespace
