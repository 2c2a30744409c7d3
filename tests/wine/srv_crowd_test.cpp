// Live 64-bit targets that show a lot, listed and scanned through the real
// server: many modules of one name, and many small executable regions. Every
// entry is listed, homonyms get the names they always got, and a clean
// target gives no finding and no red line.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LiveTargetTest.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

class CrowdScan : public TLiveTargetTest<> {
protected:
    void Start(const std::wstring& name, const std::wstring& args) { List(name, args, 120000); }

    // A scan of every kind but the debug registers (the targets arm none).
    void ExpectCleanScan() {
        log.Clear();
        ScanHooks(*proc, true, true, false);
        std::wstring found;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i)
            found += proc->HookList->GetItem(i)->sHookedObj + L"\n";
        EXPECT_EQ(proc->HookList->Count(), 0) << found;
        EXPECT_EQ(RedLines(), 0u) << log.Dump();
    }
};

TEST_F(CrowdScan, ManyModulesOfOneNameAreListedNamedInTurnAndScanClean) {
    constexpr size_t kCopies = 40;
    struct Case {
        const wchar_t* args;
        bool homonyms;
    } cases[] = {{L"40", true}, {L"40 distinct", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.args);
        ASSERT_NO_FATAL_FAILURE(Start(L"homonyms", c.args));
        ASSERT_EQ(target.U64("count"), kCopies);
        const std::wstring dir = Lower(Widen(target.Get("dir"))) + L"\\";
        std::vector<TModule*> copies;
        for (TModule* m : *proc->ModList)
            if (Lower(m->ModulePath).rfind(dir, 0) == 0) copies.push_back(m);
        ASSERT_EQ(copies.size(), kCopies) << log.Dump();
        std::set<int64_t> bases;
        for (TModule* m : copies) {
            EXPECT_EQ(m->ModState, modLinkedImage);
            bases.insert(m->ModuleBase);
        }
        EXPECT_EQ(bases.size(), kCopies);

        ASSERT_NO_FATAL_FAILURE(ExpectCleanScan());
        // In list order: the first keeps the name, each later one takes one
        // "_" more; the first refers to the latest, every other to the first.
        for (size_t k = 0; k < copies.size(); ++k) {
            const TModule* m = copies[k];
            EXPECT_TRUE(m->ValidPE) << k;
            if (c.homonyms) {
                EXPECT_EQ(m->SymHandle, "SAME_X64" + std::string(k, '_')) << k;
                EXPECT_EQ(m->DupMod, k == 0 ? copies.back() : copies.front()) << k;
            } else {
                EXPECT_EQ(m->SymHandle, UpperAscii(AnsiText(m->ModuleName.substr(0, m->ModuleName.size() - 4))) + "_X64")
                    << k;
                EXPECT_EQ(m->DupMod, nullptr) << k;
            }
        }
        g_ProcList->Clear();
        target.Stop();
    }
}

TEST_F(CrowdScan, EveryExecutableRegionIsListedOnceAndTheScanIsClean) {
    constexpr uint64_t kRegions = 500;
    ASSERT_NO_FATAL_FAILURE(Start(L"execregions", std::to_wstring(kRegions)));
    ASSERT_EQ(target.U64("count"), kRegions);
    const uint64_t first = target.U64("first"), stride = target.U64("stride"), size = target.U64("size");
    std::set<uint64_t> listed;
    for (TModule* m : *proc->ModList) {
        const uint64_t b = uint64_t(m->ModuleBase);
        if (b < first || b >= first + kRegions * stride) continue;
        SCOPED_TRACE(testing::Message() << std::hex << b);
        EXPECT_EQ(m->ModState, modExecutable);
        EXPECT_EQ((b - first) % stride, 0u);
        EXPECT_EQ(uint64_t(m->ModuleSize), size);
        EXPECT_EQ(m->ModuleName, Format(L"$exR%x", GA(b)));
        EXPECT_TRUE(listed.insert(b).second) << "listed twice";
    }
    EXPECT_EQ(listed.size(), kRegions);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanScan());
}

}  // namespace
