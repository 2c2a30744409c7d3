// The findings list's drop rules and the relocation-site window.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gClasses.h"
#include "uTHookList.h"
#include "uTRelocList.h"

namespace {

// Builds a finding with only its type, start address and size set; Add receives the raw pointer.
THook* MakeHook(THookType t, int64_t va, uint32_t size = 1) {
    auto* h = new THook;
    h->_Type = t;
    h->dwVAStart = va;
    h->dwSize = size;
    return h;
}

class HookListTest : public ::testing::Test {
protected:
    // Add reads these three settings globals, so each test starts and ends with the start values
    // that Globals.SettingsStartValues expects, whatever a failed case left behind.
    void SetUp() override { Restore(); }
    void TearDown() override { Restore(); }
    static void Restore() {
        g_FindRelocHooks = true;
        g_FindPatches = true;
        g_iPatchLen = 20;
    }
    THookList list;
};

TEST_F(HookListTest, KindsDuplicatesOptionsAndPatchLength) {
    const int64_t high = 0x0000000140001000LL;
    // One Add call: the settings in force for it, the finding, and whether the list should keep
    // it.
    struct Step {
        THookType type;
        int64_t va;
        uint32_t size;
        bool findPatches, findRelocs;
        int32_t patchLen;
        bool kept;
    };
    // A patch (htMemory) or relocation is dropped when the first finding at its address has the
    // same type. A patch after a patch is dropped, but a relocation after a patch is kept any
    // number of times. Table and breakpoint kinds are never dropped as duplicates. A patch larger
    // than g_iPatchLen is dropped: at 20, size 20 passes and 21 fails; length 0 passes only size
    // 0; length -1 passes nothing. With g_FindPatches off, patches are dropped, and with
    // g_FindRelocHooks off, relocations are dropped.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"two code patches at one address", {{htMemory, 0x1000, 5, true, true, 20, true}, {htMemory, 0x1000, 5, true, true, 20, false}}},
        // Only the first finding at an address is compared.
        {"patch, then relocations of both kinds twice",
         {{htMemory, 0x1000, 5, true, true, 20, true},
          {htRelocLocal, 0x1000, 4, true, true, 20, true},
          {htRelocLocal, 0x1000, 4, true, true, 20, true},
          {htRelocIntermodular, 0x1000, 4, true, true, 20, true},
          {htRelocIntermodular, 0x1000, 4, true, true, 20, true},
          {htMemory, 0x1000, 5, true, true, 20, false}}},
        {"relocation first, then a patch and the same relocation",
         {{htRelocLocal, 0x1000, 4, true, true, 20, true},
          {htMemory, 0x1000, 5, true, true, 20, true},
          {htRelocLocal, 0x1000, 4, true, true, 20, false},
          {htRelocIntermodular, 0x1000, 4, true, true, 20, true},
          {htMemory, 0x1000, 5, true, true, 20, true}}},
        {"a table finding first shields later patches",
         {{htIATLocal, 0x1000, 8, true, true, 20, true},
          {htMemory, 0x1000, 5, true, true, 20, true},
          {htMemory, 0x1000, 5, true, true, 20, true}}},
        {"table and breakpoint kinds never duplicates",
         {{htIATLocal, 0x2000, 8, true, true, 20, true}, {htIATLocal, 0x2000, 8, true, true, 20, true},
          {htEATLocal, 0x2000, 4, true, true, 20, true}, {htEATIntermodular, 0x2000, 4, true, true, 20, true},
          {htIATHomonymous, 0x2000, 8, true, true, 20, true}, {htIATIntermodular, 0x2000, 8, true, true, 20, true},
          {htHWBP, 0x2000, 1, true, true, 20, true}, {htHWBP, 0x2000, 1, true, true, 20, true}}},
        {"patch length", {{htMemory, 0x10, 20, true, true, 20, true}, {htMemory, 0x20, 21, true, true, 20, false},
                          {htMemory, 0x30, 0, true, true, 0, true}, {htMemory, 0x40, 1, true, true, 0, false},
                          {htMemory, 0x50, 0, true, true, -1, false},
                          {htMemory, 0x60, 0xFFFFFFFFu, true, true, 0x7FFFFFFF, false},
                          {htRelocLocal, 0x70, 100, true, true, 20, true}, {htIATLocal, 0x80, 100, true, true, -1, true}}},
        {"patches switched off", {{htMemory, 0x10, 1, false, true, 20, false}, {htRelocLocal, 0x10, 4, false, true, 20, true},
                                  {htEATLocal, 0x20, 4, false, true, 20, true}, {htHWBP, 0x30, 1, false, true, 20, true}}},
        {"relocations switched off", {{htRelocLocal, 0x10, 4, true, false, 20, false}, {htRelocIntermodular, 0x10, 4, true, false, 20, false},
                                      {htMemory, 0x10, 4, true, false, 20, true}, {htIATIntermodular, 0x20, 8, true, false, 20, true}}},
        {"a dropped finding leaves no trace for the duplicate rule",
         {{htMemory, 0x10, 30, true, true, 20, false}, {htMemory, 0x10, 5, true, true, 20, true}}},
        {"64-bit addresses", {{htMemory, high, 5, true, true, 20, true}, {htMemory, high, 5, true, true, 20, false},
                              {htMemory, high + 0x100000000LL, 5, true, true, 20, true},
                              {htMemory, high & 0xFFFFFFFF, 5, true, true, 20, true}}},
    };
    for (const auto& c : cases) {
        // The rows share the fixture's list, so it is emptied for each row, and the settings are
        // set anew for each step.
        list.Clear();
        // The index the next kept finding should get, which is the number kept so far.
        int32_t expectIndex = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            g_FindPatches = s.findPatches;
            g_FindRelocHooks = s.findRelocs;
            g_iPatchLen = s.patchLen;
            const int32_t r = list.Add(MakeHook(s.type, s.va, s.size));
            if (s.kept) {
                EXPECT_EQ(r, expectIndex) << c.what << " step " << i;
                ++expectIndex;
            } else {
                // A drop returns 0, like a first finding appended at index 0.
                EXPECT_EQ(r, 0) << c.what << " step " << i;
            }
        }
        // Only Count shows that dropped findings were not stored, since their return value alone
        // matches a first append.
        EXPECT_EQ(list.Count(), expectIndex) << c.what;
    }
}

TEST_F(HookListTest, FirstAppendIsIndexZeroAndOrderKept) {
    EXPECT_EQ(list.Add(MakeHook(htMemory, 0x10)), 0);
    EXPECT_EQ(list.Add(MakeHook(htIATLocal, 0x8)), 1);
    // A null finding is not stored and returns 0, the same value as a drop.
    EXPECT_EQ(list.Add(nullptr), 0);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(0)->dwVAStart, 0x10);
    EXPECT_EQ(list.GetItem(1)->dwVAStart, 0x8);
    EXPECT_THROW(list.GetItem(2), std::out_of_range);
}

TEST_F(HookListTest, GetHookByVAFindsTheFirstAtFull64BitAddress) {
    EXPECT_EQ(list.GetHookByVA(0x10), nullptr);
    // Two findings at one address above 4 GB: the look-up returns the one added first and compares
    // all 64 bits, so 0x200001000, which shares the low 32 bits, is not found.
    list.Add(MakeHook(htIATLocal, 0x100001000LL));
    list.Add(MakeHook(htMemory, 0x100001000LL));
    list.Add(MakeHook(htMemory, 0x1000));
    ASSERT_NE(list.GetHookByVA(0x100001000LL), nullptr);
    EXPECT_EQ(list.GetHookByVA(0x100001000LL)->_Type, htIATLocal);
    EXPECT_EQ(list.GetHookByVA(0x1000)->_Type, htMemory);
    EXPECT_EQ(list.GetHookByVA(0x200001000LL), nullptr);
}

// Three threads add at once. The 500 patches at addresses 0 to 499 repeat in every thread, so the
// duplicate rule keeps one per address, while the 1500 table findings all differ. The count comes
// to 500 + 1500 = 2000 only if no add is lost or stored twice.
TEST_F(HookListTest, ConcurrentAddsKeepEveryDistinctFinding) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([this, t] {
            for (int i = 0; i < 500; ++i) {
                list.Add(MakeHook(htMemory, i));            // same addresses in all threads
                list.Add(MakeHook(htIATLocal, t * 1000 + i));  // all distinct
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(list.Count(), 500 + 3 * 500);
}

// A site at S answers look-ups for S to S + 2, so 0x1002 covers 0x1004 while 0x1005 finds nothing.
// Where two windows overlap, the site added first answers. Addresses are compared in all 64 bits,
// so the above-4 GB list misses its site's low 32 bits, and INT64_MIN, INT64_MAX and high - 1 fall
// outside every window.
TEST(RelocList, WindowOfThreeBytesFirstListedWins) {
    const int64_t high = 0x00007FF612340000LL;
    struct Case {
        int64_t va;
        int64_t site;  // RelocStartVA of the site found; 0: none
    };
    struct List {
        const char* name;
        int64_t base;
        std::vector<uint32_t> rvas;  // in table order, repeats included
        std::vector<Case> cases;
    };
    const List lists[] = {
        {"low base",
         0,
         {0x1000, 0x1002, 0x0FFE, 0x1000, 0x2002, 0x2000, 0x0FFE},
         {{0x0FFD, 0},
          {0x0FFE, 0x0FFE},
          {0x0FFF, 0x0FFE},
          {0x1000, 0x1000},  // 0x0FFE covers it too, listed later
          {0x1001, 0x1000},
          {0x1002, 0x1000},
          {0x1003, 0x1002},
          {0x1004, 0x1002},
          {0x1005, 0},
          {0x2000, 0x2000},
          {0x2002, 0x2002},  // the higher site was listed first
          {0x2003, 0x2002},
          {0x2004, 0x2002},
          {0x2005, 0},
          {INT64_MIN, 0},
          {INT64_MAX, 0}}},
        {"above 4 GB",
         high,
         {0x10, 0x4000},
         {{high + 0x0F, 0},
          {high + 0x10, high + 0x10},
          {high + 0x12, high + 0x10},
          {high + 0x13, 0},
          {(high + 0x10) & 0xFFFFFFFF, 0},
          {high + 0x4002, high + 0x4000},
          {high - 1, 0}}},
    };
    for (const List& l : lists) {
        SCOPED_TRACE(l.name);
        TRelocList r;
        // An empty list finds nothing, even at the base.
        EXPECT_FALSE(r.GetRelocByVA(l.base).has_value());
        for (size_t i = 0; i < l.rvas.size(); ++i) {
            TReloc site;
            site.RelocStartRVA = l.rvas[i];
            site.RelocStartVA = l.base + int64_t(l.rvas[i]);
            // Add returns the entry's position in the input, repeats included, so the seventh
            // entry of the low list returns 6 although only five distinct sites exist.
            EXPECT_EQ(r.Add(site), int32_t(i));
        }
        // One record per distinct site, ascending.
        std::vector<uint32_t> distinct = l.rvas;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        ASSERT_EQ(r.Count(), int32_t(distinct.size()));
        for (size_t i = 0; i < distinct.size(); ++i) {
            EXPECT_EQ(r.GetItem(int32_t(i)).RelocStartRVA, int64_t(distinct[i]));
            EXPECT_EQ(r.GetItem(int32_t(i)).RelocStartVA, l.base + int64_t(distinct[i]));
        }
        for (const Case& c : l.cases) {
            const std::optional<TReloc> found = r.GetRelocByVA(c.va);
            if (!c.site) {
                EXPECT_FALSE(found.has_value()) << std::hex << c.va;
            } else {
                ASSERT_TRUE(found.has_value()) << std::hex << c.va;
                EXPECT_EQ(found->RelocStartVA, c.site) << std::hex << c.va;
                // The record found keeps its two fields consistent: its RVA equals its VA minus
                // the list's base.
                EXPECT_EQ(found->RelocStartRVA, c.site - l.base) << std::hex << c.va;
            }
        }
        // A site added after a look-up is found too.
        TReloc late;
        late.RelocStartRVA = 0x5000;
        late.RelocStartVA = l.base + 0x5000;
        r.Add(late);
        ASSERT_TRUE(r.GetRelocByVA(l.base + 0x5002).has_value());
        EXPECT_EQ(r.GetRelocByVA(l.base + 0x5002)->RelocStartVA, l.base + 0x5000);
        // After Clear, no look-up finds a site.
        r.Clear();
        EXPECT_EQ(r.Count(), 0);
        EXPECT_FALSE(r.GetRelocByVA(l.base + 0x1000).has_value());
    }
}

// A list holds a single base, VA minus RVA, set by its first site. A site with another base raises
// std::invalid_argument, and an RVA of 4 GB or more raises std::out_of_range; neither failing site
// is stored.
TEST(RelocList, OneModuleBaseAndSitesInsideFourGigabytes) {
    TRelocList r;
    TReloc a;
    a.RelocStartRVA = 0x1000;
    a.RelocStartVA = 0x10001000;
    r.Add(a);
    TReloc otherBase = a;
    otherBase.RelocStartVA = 0x20001000;
    EXPECT_THROW(r.Add(otherBase), std::invalid_argument);
    TReloc past4G;
    past4G.RelocStartRVA = 0x100000000LL;
    past4G.RelocStartVA = 0x10000000 + past4G.RelocStartRVA;
    EXPECT_THROW(r.Add(past4G), std::out_of_range);
    EXPECT_EQ(r.Count(), 1);
    EXPECT_THROW(r.GetItem(1), std::out_of_range);
}

// Millions of entries naming a few sites keep a few records: the list holds
// one bit per byte up to the highest site and 8 bytes per distinct site.
TEST(RelocList, RepeatedSitesKeepOneRecordEach) {
    TRelocList r;
    const int64_t base = 0x7FF600000000LL;
    // The 16 RVAs run from 0x1000 to 0x1078 in steps of 8, and each is repeated 500,000 times.
    for (uint32_t i = 0; i < 8000000; ++i) {
        TReloc s;
        s.RelocStartRVA = 0x1000 + 8 * (i % 16);
        s.RelocStartVA = base + s.RelocStartRVA;
        r.Add(s);
    }
    EXPECT_EQ(r.Count(), 16);
    // By the sizing rule above, one bit per byte for bytes 0 to 0x1078 takes 528 bytes and 16
    // sites take 128, about 656 bytes in all, within the 4096 allowed.
    EXPECT_LE(r.HeldBytes(), size_t(4096));
    // 0x1079 is one byte past site 0x1078, inside its window.
    EXPECT_EQ(r.GetRelocByVA(base + 0x1079)->RelocStartVA, base + 0x1078);
}

}  // namespace
