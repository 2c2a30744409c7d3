// Inline patches and relocation hooks in live 64-bit targets, scanned through
// the real driver and server: every kind the target plants in its fixture
// DLL, found with its kind, size and texts; a moved DLL and a clean target
// with many system DLLs give nothing.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LiveTargetTest.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "PlantedHooks.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uPatches.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

std::wstring Hex(uint64_t v, int digits) {
    wchar_t t[32];
    swprintf(t, 32, L"%0*llX", digits, (unsigned long long)v);
    return t;
}
std::wstring H16(uint64_t v) { return Hex(v, 16); }

int gQuestions = 0;
int CountQuestion(const std::wstring&, const std::wstring&, UINT) {
    ++gQuestions;
    return IDYES;
}

bool IsPatchKind(THookType t) { return t == htMemory || t == htRelocLocal || t == htRelocIntermodular; }

class PatchScan : public TLiveTargetTest<> {
protected:
    void SetUp() override {
        g_FindPatches = true;
        g_FindRelocHooks = true;
        g_iPatchLen = 20;
        gQuestions = 0;
        SetPackedQuestion(CountQuestion);
        TLiveTargetTest::SetUp();
    }
    void TearDown() override {
        SetPackedQuestion(nullptr);
        g_iPatchLen = 20;
        TLiveTargetTest::TearDown();
    }

    void Start(const std::wstring& mode, const std::wstring& name = L"inlinehooks") {
        // A 32-bit process start is emulated here and takes over a minute.
        List(name, mode, 400000, name != L"inlinehooks32");
    }

    // Patch and relocation findings by address (within [from, to) when
    // given).
    std::map<uint64_t, THook*> Found(uint64_t from = 0, uint64_t to = UINT64_MAX) {
        std::map<uint64_t, THook*> r;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i) {
            THook* h = proc->HookList->GetItem(i);
            const uint64_t a = uint64_t(h->dwVAStart);
            if (IsPatchKind(h->_Type) && a >= from && a < to) r[a] = h;
        }
        return r;
    }

    std::wstring Dump() {
        std::wstring s;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i) {
            THook* h = proc->HookList->GetItem(i);
            s += std::to_wstring(h->_Type) + L" " + H16(uint64_t(h->dwVAStart)) + L" " + h->sPatchType + L" [" +
                 std::to_wstring(h->dwSize) + L"] " + h->sHookedObj + L" | " + h->sredInfo + L" | " + h->sOrgInstr +
                 L" | " + h->sNewInstr + L"\n";
        }
        return s + log.Dump();
    }

    uint64_t U(const char* key) { return target.U64(key); }
};

TEST_F(PatchScan, EveryPlantedKindIsFoundWithItsKindSizeAndTexts) {
    ASSERT_NO_FATAL_FAILURE(Start(L"basic"));
    ScanHooks(*proc, true, false, false);
    ASSERT_NO_FATAL_FAILURE(planted::ExpectInlineHooks(*proc, target));
    EXPECT_EQ(Found().size(), 7u) << Dump();
    EXPECT_EQ(gQuestions, 0);
    EXPECT_EQ(log.Count(L"[uPatches]"), 0u) << log.Dump();
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
}

// The 32-bit build of the target, read directly (no server), with 8-digit
// texts, instruction texts for every kind and 4-byte slots. Only the fixture
// DLL is checked: a 64-bit scanner gets no loader list of a 32-bit process
// here, only its mappings, among them the 64-bit half of the WOW64 system.
TEST_F(PatchScan, EveryPlantedKindInA32BitTarget) {
    ASSERT_NO_FATAL_FAILURE(Start(L"basic", L"inlinehooks32"));
    ASSERT_TRUE(Wow64MemoryReadable(target.Pid())) << kWow64ReadsNote;
    ScanHooks(*proc, true, false, false);
    ASSERT_NO_FATAL_FAILURE(planted::ExpectInlineHooks(*proc, target));
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
}

// target_inlinehooks "odd" read through the server: besides its two hooks
// nothing in either copy, and one line for the export slots past the
// directory.
void ExpectOnlyTheOddHeaderHooks(const TProcess& p, const TTargetProcess& t, TLogCapture& log) {
    for (const char* key : {"vsize0", "manyfn"}) {
        SCOPED_TRACE(key);
        const TModule* m = p.ModList->GetModuleByBaseAddress(int64_t(t.U64(key)));
        ASSERT_NE(m, nullptr);
        int32_t n = 0;
        for (int32_t i = 0; i < p.HookList->Count(); ++i)
            n += uint64_t(p.HookList->GetItem(i)->dwVAStart - m->ModuleBase) < uint64_t(m->ModuleSize);
        EXPECT_EQ(n, 1) << planted::Findings(p);
    }
    const TModule* many = p.ModList->GetModuleByBaseAddress(int64_t(t.U64("manyfn")));
    EXPECT_EQ(log.Count(L"[EAT-SCAN] " + many->ModuleName + L" has broken(?) Exporttable"), 1u) << log.Dump();
    EXPECT_EQ(log.Count(L"corrupted Exporttable"), 0u) << log.Dump();
}

TEST_F(PatchScan, OddHeadersTheLoaderAcceptsStillHaveTheirHooksFound) {
    ASSERT_NO_FATAL_FAILURE(Start(L"odd"));
    ScanHooks(*proc, true, true, false);
    ASSERT_NO_FATAL_FAILURE(planted::ExpectOddHeaderHooks(*proc, target));
    ExpectOnlyTheOddHeaderHooks(*proc, target, log);
}

TEST_F(PatchScan, ALongerPatchThanThePatchLengthIsLeftOut) {
    ASSERT_NO_FATAL_FAILURE(Start(L"basic"));
    g_iPatchLen = 13;
    ScanHooks(*proc, true, false, false);
    auto found = Found();
    EXPECT_EQ(found.size(), 6u) << Dump();
    EXPECT_FALSE(found.count(U("abs"))) << Dump();
    EXPECT_TRUE(found.count(U("detour"))) << Dump();
}

TEST_F(PatchScan, ACleanTargetWithManySystemDllsGivesNoPatchFindings) {
    ASSERT_NO_FATAL_FAILURE(Start(L"clean"));
    ASSERT_GE(U("modcount"), 100u) << target.Output();
    ASSERT_GE(proc->ModList->Count(), 100);
    ScanHooks(*proc, true, false, false);
    EXPECT_TRUE(Found().empty()) << Dump();
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
}

// Three DLLs whose relocation tables are one block of 64 MB naming the same
// 16 sites over and over (two of them moved by the loader): each DLL's one
// changed slot is its one relocation hook, nothing fails for want of memory,
// and the scan's peak stays near the images it holds, not a multiple of the
// 100 million entries.
TEST_F(PatchScan, HugeRelocationTablesCostTheirSitesNotTheirEntries) {
    ASSERT_NO_FATAL_FAILURE(Start(L"3x64", L"relocflood"));
    ASSERT_EQ(U("dlls"), 3u) << target.Output();
    PROCESS_MEMORY_COUNTERS_EX before{};
    before.cb = sizeof(before);
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&before),
                                     sizeof(before)));
    ScanHooks(*proc, true, false, false);
    PROCESS_MEMORY_COUNTERS_EX after{};
    after.cb = sizeof(after);
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&after),
                                     sizeof(after)));
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
    EXPECT_EQ(log.Count(L"bad_alloc"), 0u) << log.Dump();
    uint64_t images = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string key = "dll" + std::to_string(i);
        const uint64_t base = U(key.c_str()), size = U((key + "_size").c_str());
        images += size;
        const auto found = Found(base, base + size);
        ASSERT_EQ(found.size(), 1u) << Dump();
        const THook* h = found.begin()->second;
        EXPECT_EQ(uint64_t(h->dwVAStart), U((key + "_hook").c_str())) << Dump();
        EXPECT_TRUE(h->_Type == htRelocLocal || h->_Type == htRelocIntermodular) << Dump();
        EXPECT_EQ(uint64_t(h->dwVAEnd) - uint64_t(h->Original), 0x10u) << Dump();
    }
    const uint64_t grew = after.PeakWorkingSetSize > before.WorkingSetSize
                              ? after.PeakWorkingSetSize - before.WorkingSetSize : 0;
    std::printf("relocation flood: images %llu MB, working set %llu MB before, peak %llu MB after (+%llu MB); "
                "private %llu MB, peak %llu MB\n",
                (unsigned long long)(images >> 20), (unsigned long long)(before.WorkingSetSize >> 20),
                (unsigned long long)(after.PeakWorkingSetSize >> 20), (unsigned long long)(grew >> 20),
                (unsigned long long)(after.PrivateUsage >> 20), (unsigned long long)(after.PeakPagefileUsage >> 20));
    // A copy and a mapped view of each image, with room to spare; one object
    // per entry would be gigabytes.
    EXPECT_LT(grew, 3 * images + (256ull << 20));
}

}  // namespace
