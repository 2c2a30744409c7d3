// The findings list's drop rules and the relocation-site window.
#include <gtest/gtest.h>

#include <thread>

#include "gClasses.h"
#include "uTHookList.h"
#include "uTRelocList.h"

namespace {

THook* MakeHook(THookType t, int64_t va, uint32_t size = 1) {
    auto* h = new THook;
    h->_Type = t;
    h->dwVAStart = va;
    h->dwSize = size;
    return h;
}

class HookListTest : public ::testing::Test {
protected:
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
    struct Step {
        THookType type;
        int64_t va;
        uint32_t size;
        bool findPatches, findRelocs;
        int32_t patchLen;
        bool kept;
    };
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
        list.Clear();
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
        EXPECT_EQ(list.Count(), expectIndex) << c.what;
    }
}

TEST_F(HookListTest, FirstAppendIsIndexZeroAndOrderKept) {
    EXPECT_EQ(list.Add(MakeHook(htMemory, 0x10)), 0);
    EXPECT_EQ(list.Add(MakeHook(htIATLocal, 0x8)), 1);
    EXPECT_EQ(list.Add(nullptr), 0);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(0)->dwVAStart, 0x10);
    EXPECT_EQ(list.GetItem(1)->dwVAStart, 0x8);
    EXPECT_THROW(list.GetItem(2), std::out_of_range);
}

TEST_F(HookListTest, GetHookByVAFindsTheFirstAtFull64BitAddress) {
    EXPECT_EQ(list.GetHookByVA(0x10), nullptr);
    list.Add(MakeHook(htIATLocal, 0x100001000LL));
    list.Add(MakeHook(htMemory, 0x100001000LL));
    list.Add(MakeHook(htMemory, 0x1000));
    ASSERT_NE(list.GetHookByVA(0x100001000LL), nullptr);
    EXPECT_EQ(list.GetHookByVA(0x100001000LL)->_Type, htIATLocal);
    EXPECT_EQ(list.GetHookByVA(0x1000)->_Type, htMemory);
    EXPECT_EQ(list.GetHookByVA(0x200001000LL), nullptr);
}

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

TEST(RelocList, WindowOfThreeBytes) {
    TRelocList l;
    EXPECT_EQ(l.GetRelocByVA(0), nullptr);
    const int64_t high = 0x00007FF612340000LL;
    auto add = [&](int64_t va) {
        auto* r = new TReloc;
        r->RelocStartVA = va;
        r->RelocStartRVA = va & 0xFFFF;
        return l.Add(r);
    };
    EXPECT_EQ(add(0x1000), 0);
    EXPECT_EQ(add(0x1002), 1);  // overlaps the first window
    EXPECT_EQ(add(high), 2);
    EXPECT_EQ(add(0x0FFE), 3);  // listed later, also covers 0x1000
    struct Case {
        int64_t va;
        int index;  // -1: none
    } cases[] = {
        {0x0FFD, -1}, {0x0FFE, 3}, {0x0FFF, 3}, {0x1000, 0}, {0x1001, 0}, {0x1002, 0}, {0x1003, 1},
        {0x1004, 1}, {0x1005, -1}, {high - 1, -1}, {high, 2}, {high + 2, 2}, {high + 3, -1},
        {high & 0xFFFFFFFF, -1}, {INT64_MIN, -1}, {INT64_MAX, -1},
    };
    for (const auto& c : cases) {
        TReloc* r = l.GetRelocByVA(c.va);
        if (c.index < 0) {
            EXPECT_EQ(r, nullptr) << std::hex << c.va;
        } else {
            EXPECT_EQ(r, l.GetItem(c.index)) << std::hex << c.va;
        }
    }
    // A site added after a look-up is found too.
    add(0x5000);
    EXPECT_EQ(l.GetRelocByVA(0x5002), l.GetItem(4));
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.GetRelocByVA(0x1000), nullptr);
}

}  // namespace
