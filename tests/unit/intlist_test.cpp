/*
 * Tests TIntList, a list of int64_t values that can carry object pointers. It can be kept sorted,
 * applies a duplicate mode on sorted adds, raises EListError with fixed texts on bad indexes,
 * fires change events, and saves to and loads from streams and files. TIntegerList, a plainer list
 * with ContainsMatch and Copy, and the start values of the global scan settings are checked after
 * it. The helpers read a list back through Get and fill one through Add, so filled values pass
 * through the list's sorting and duplicate rules.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "IntegerList.h"
#include "UIntList.h"
#include "gClasses.h"

namespace {

std::vector<int64_t> Values(const TIntList& l) {
    std::vector<int64_t> v;
    for (int32_t i = 0; i < l.Count(); ++i) v.push_back(l.Get(i));
    return v;
}

void Fill(TIntList& l, std::initializer_list<int64_t> values) {
    for (int64_t v : values) l.Add(v);
}

// Expects the list error with exactly this text.
template <class F>
void ExpectListError(F f, const char* text) {
    // Any other exception type is not caught and fails the test; no exception at all is reported
    // as a failure.
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST(TIntList, NewListIsEmptyUnsortedIgnoringDuplicates) {
    TIntList l;
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Capacity(), 0);
    EXPECT_FALSE(l.Sorted());
    EXPECT_EQ(l.Duplicates(), dupIgnore);
}

TEST(TIntList, SortedAddByDuplicateMode) {
    // start is always loaded under dupAccept so it may hold repeats; the row's own mode then
    // applies only to the single add.
    struct Case {
        TDuplicates mode;
        std::initializer_list<int64_t> start;
        int64_t add;
        int32_t index;  // -2: raises
        std::vector<int64_t> after;
    };
    const Case cases[] = {
        {dupIgnore, {5, 7}, 6, 1, {5, 6, 7}},
        {dupIgnore, {5, 7}, 7, 1, {5, 7}},
        {dupIgnore, {5, 6, 7}, 7, 2, {5, 6, 7}},
        {dupIgnore, {5, 7}, 9, 2, {5, 7, 9}},
        {dupIgnore, {5, 7}, -3, 0, {-3, 5, 7}},
        {dupError, {5, 7}, 7, -2, {5, 7}},
        {dupError, {5, 7}, 6, 1, {5, 6, 7}},
        {dupAccept, {5, 7, 7}, 7, 1, {5, 7, 7, 7}},
        {dupAccept, {7, 7, 7}, 7, 0, {7, 7, 7, 7}},
        {dupAccept, {}, 4, 0, {4}},
    };
    // dupIgnore returns the index of the existing equal value and leaves the list unchanged, so
    // {5, 6, 7} plus 7 returns 2. dupAccept inserts before the run of equal values, so {5, 7, 7}
    // plus 7 returns 1. dupError raises and stores nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        TIntList l;
        l.SetSorted(true);
        l.SetDuplicates(dupAccept);
        Fill(l, c.start);
        l.SetDuplicates(c.mode);
        if (c.index == -2) {
            ExpectListError([&] { l.Add(c.add); }, "Cannot add integer because it already exists");
        } else {
            EXPECT_EQ(l.Add(c.add), c.index);
        }
        EXPECT_EQ(Values(l), c.after);
    }
}

TEST(TIntList, IndexOfSortedAndUnsorted) {
    TIntList acc;
    acc.SetSorted(true);
    acc.SetDuplicates(dupAccept);
    Fill(acc, {5, 7, 7});
    // The new 7 goes before the run of equal values, and IndexOf on a sorted list gives the first
    // of that run.
    EXPECT_EQ(acc.Add(7), 1);
    EXPECT_EQ(acc.IndexOf(7), 1);
    EXPECT_EQ(acc.IndexOf(6), -1);

    TIntList u;
    Fill(u, {9, 3, 9});
    // An unsorted IndexOf returns the first match by position. SetSorted(true) sorts in place, and
    // SetSorted(false) leaves the order as it is.
    EXPECT_EQ(u.IndexOf(9), 0);
    EXPECT_EQ(u.IndexOf(4), -1);
    u.SetSorted(true);
    EXPECT_EQ(Values(u), (std::vector<int64_t>{3, 9, 9}));
    u.SetSorted(false);
    EXPECT_EQ(Values(u), (std::vector<int64_t>{3, 9, 9}));
}

TEST(TIntList, FindReportsInsertionPointOnMiss) {
    TIntList l;
    l.SetSorted(true);
    Fill(l, {10, 20, 30});
    int32_t idx = -1;
    // A miss reports where the value would go: 25 falls between 20 and 30, giving index 2, and 40
    // goes past the end, giving 3.
    EXPECT_FALSE(l.Find(25, idx));
    EXPECT_EQ(idx, 2);
    EXPECT_FALSE(l.Find(40, idx));
    EXPECT_EQ(idx, 3);
    EXPECT_TRUE(l.Find(10, idx));
    EXPECT_EQ(idx, 0);
}

TEST(TIntList, ErrorsLeaveListUnchanged) {
    TIntList l;
    Fill(l, {1, 2});
    struct Case {
        const char* name;
        std::function<void(TIntList&)> op;
        const char* text;
    };
    // Get, Delete, Exchange, PutObject and Objects take indexes 0 to Count - 1 (0 and 1 here),
    // while Insert also takes Count. Each failure must leave {1, 2} untouched.
    const Case cases[] = {
        {"Get -1", [](TIntList& x) { x.Get(-1); }, "List index Error"},
        {"Get count", [](TIntList& x) { x.Get(2); }, "List index Error"},
        {"Delete count", [](TIntList& x) { x.Delete(2); }, "List index Error"},
        {"Delete -1", [](TIntList& x) { x.Delete(-1); }, "List index Error"},
        {"Insert count+1", [](TIntList& x) { x.Insert(3, 5); }, "List index Error"},
        {"Insert -1", [](TIntList& x) { x.Insert(-1, 5); }, "List index Error"},
        {"Exchange first bad", [](TIntList& x) { x.Exchange(5, 0); }, "List index Error"},
        {"Exchange second bad", [](TIntList& x) { x.Exchange(0, 2); }, "List index Error"},
        {"PutObject bad", [](TIntList& x) { x.PutObject(2, nullptr); }, "List index Error"},
        {"Objects bad", [](TIntList& x) { x.Objects(-1); }, "List index Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectListError([&] { c.op(l); }, c.text);
        EXPECT_EQ(Values(l), (std::vector<int64_t>{1, 2}));
    }
    TIntList s;
    s.SetSorted(true);
    Fill(s, {1});
    // Checked before the index, so also for a valid one.
    ExpectListError([&] { s.Insert(0, 0); }, "Cannont insert to sorted list");
    ExpectListError([&] { s.Insert(9, 0); }, "Cannont insert to sorted list");
    EXPECT_EQ(Values(s), (std::vector<int64_t>{1}));
}

TEST(TIntList, InsertDeleteUnsorted) {
    TIntList l;
    Fill(l, {1, 2});
    l.Insert(2, 3);  // at the count: appends
    l.Insert(0, 0);
    EXPECT_EQ(Values(l), (std::vector<int64_t>{0, 1, 2, 3}));
    l.Delete(1);
    EXPECT_EQ(Values(l), (std::vector<int64_t>{0, 2, 3}));
}

TEST(TIntList, ExchangeKeeps64BitValuesAndObjects) {
    int a = 0, b = 0;
    TIntList l;
    // 4294967296 is 2^32, so the swap must move the full 64-bit values, and each object must
    // follow its value.
    l.AddObject(4294967296LL, &a);
    l.AddObject(1, &b);
    l.Exchange(0, 1);
    EXPECT_EQ(l.Get(0), 1);
    EXPECT_EQ(l.Get(1), 4294967296LL);
    EXPECT_EQ(l.Objects(0), &b);
    EXPECT_EQ(l.Objects(1), &a);
}

TEST(TIntList, AddObjectOnIgnoredDuplicateReplacesObject) {
    int a = 0, b = 0;
    TIntList l;
    l.SetSorted(true);
    EXPECT_EQ(l.AddObject(5, &a), 0);
    // On a sorted dupIgnore list, adding 5 again keeps one entry at index 0, but its object
    // becomes the newer pointer.
    EXPECT_EQ(l.AddObject(5, &b), 0);
    EXPECT_EQ(l.Count(), 1);
    EXPECT_EQ(l.Objects(0), &b);
}

TEST(TIntList, EventsFireAroundChangesOnly) {
    TIntList l;
    int changing = 0, changed = 0;
    l.SetOnChanging([&](TIntList* s) { EXPECT_EQ(s, &l); ++changing; });
    l.SetOnChange([&](TIntList* s) { EXPECT_EQ(s, &l); ++changed; });
    // Clear on an empty list fires neither event.
    l.Clear();
    EXPECT_EQ(changing + changed, 0);
    l.Add(1);
    l.Add(2);
    changing = changed = 0;
    l.Clear();
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(changed, 1);
    // Clear also releases the storage.
    EXPECT_EQ(l.Capacity(), 0);
    // A raised error fires nothing.
    EXPECT_THROW(l.Delete(0), EListError);
    EXPECT_EQ(changing, 1);
    // Sorting an unsorted list of two is one change.
    l.Add(2);
    l.Add(1);
    changing = changed = 0;
    l.Sort();
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(changed, 1);
}

TEST(TIntList, SortMatchesReferenceAndObjectsFollowValues) {
    // A fixed seed makes the values the same on every run.
    std::mt19937_64 rng(12345);
    for (int n : {2, 3, 17, 500}) {
        SCOPED_TRACE(n);
        TIntList l;
        std::vector<int64_t> ref;
        for (int i = 0; i < n; ++i) {
            // Values lie near 2^40 or near INT64_MIN / 2 with small offsets, so sorting must
            // compare full signed 64-bit numbers. Each object pointer is computed from its value,
            // which lets the check below confirm that objects moved with their values.
            int64_t v = int64_t(rng() % 50) - 25 + ((i % 3) ? (int64_t(1) << 40) : INT64_MIN / 2);
            l.AddObject(v, reinterpret_cast<void*>(uintptr_t(uint64_t(v) * 2654435761u)));
            ref.push_back(v);
        }
        l.Sort();
        std::sort(ref.begin(), ref.end());
        EXPECT_EQ(Values(l), ref);
        for (int32_t i = 0; i < l.Count(); ++i)
            EXPECT_EQ(l.Objects(i), reinterpret_cast<void*>(uintptr_t(uint64_t(l.Get(i)) * 2654435761u)));
    }
}

TEST(TIntList, CapacityGrowsInSteps) {
    TIntList l;
    std::vector<int32_t> caps;
    for (int i = 0; i < 150; ++i) {
        l.Add(i);
        if (caps.empty() || caps.back() != l.Capacity()) caps.push_back(l.Capacity());
    }
    // The steps fit this growth: add 4 while the capacity is at most 8, add 16 up to 64, then add
    // a quarter. So 8 goes to 12, 60 to 76, and 76 to 95 (76 / 4 = 19). Delete never shrinks the
    // capacity.
    EXPECT_EQ(caps, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147, 183}));
    l.Delete(0);
    EXPECT_EQ(l.Capacity(), 183);
}

TEST(TIntList, StreamBytes) {
    TIntList l;
    Fill(l, {1, -1});
    std::ostringstream out;
    l.SaveToStream(out);
    // Four count bytes come first, then eight bytes per value, lowest byte first, as the values 1
    // and -1 show.
    const std::string expected =
        std::string("\x02\x00\x00\x00", 4) + std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(8, '\xFF');
    EXPECT_EQ(out.str(), expected);

    TIntList empty;
    std::ostringstream none;
    empty.SaveToStream(none);
    EXPECT_EQ(none.str(), std::string(4, '\0'));
}

TEST(TIntList, LoadAddsEachValueUnderTheListsRules) {
    TIntList src;
    Fill(src, {9, 4294967296LL, 9, -7});
    std::stringstream s;
    src.SaveToStream(s);

    TIntList sorted;
    sorted.SetSorted(true);
    Fill(sorted, {100});
    // Loading replaces the earlier content (100 is gone) and adds each value under the target's
    // rules, so sorted dupIgnore drops the second 9 and orders the rest.
    sorted.LoadFromStream(s);
    EXPECT_EQ(Values(sorted), (std::vector<int64_t>{-7, 9, 4294967296LL}));

    TIntList plain;
    // The same bytes are read again from a copy of the buffer, since s is already consumed; an
    // unsorted list keeps order and repeats.
    std::istringstream again(s.str());
    plain.LoadFromStream(again);
    EXPECT_EQ(Values(plain), (std::vector<int64_t>{9, 4294967296LL, 9, -7}));
}

TEST(TIntList, ShortOrBadStreamRaisesAndKeepsList) {
    // The rows are no bytes, a cut count, a count of two with one value, and a count field of all
    // 0xFF bytes. Each must raise EStreamError and keep {3}.
    const std::string cases[] = {
        std::string(),
        std::string("\x02\x00", 2),
        std::string("\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12),
        std::string("\xFF\xFF\xFF\xFF", 4),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        TIntList l;
        Fill(l, {3});
        std::istringstream in(bytes);
        EXPECT_THROW(l.LoadFromStream(in), EStreamError);
        EXPECT_EQ(Values(l), (std::vector<int64_t>{3}));
    }
}

TEST(TIntList, FileRoundTrip) {
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    // GetTempFileNameW with 0 creates the file, so the name is free for this run.
    ASSERT_NE(GetTempFileNameW(dir, L"kil", 0, name), 0u);
    TIntList a;
    Fill(a, {5, INT64_MIN, INT64_MAX});
    a.SaveToFile(name);
    TIntList b;
    b.LoadFromFile(name);
    EXPECT_EQ(Values(b), Values(a));
    DeleteFileW(name);
    // The deleted file cannot be read, and the failed load keeps b's earlier values.
    EXPECT_THROW(b.LoadFromFile(name), EStreamError);
    EXPECT_EQ(Values(b), Values(a));
}

TEST(TIntegerList, BasicOperations) {
    TIntegerList l;
    int changes = 0;
    // OnChange fires once per Add, Delete and non-empty Clear. Three adds make 3, the delete makes
    // 4, the failed delete adds nothing, and the final clear makes 5.
    l.SetOnChange([&](TIntegerList*) { ++changes; });
    l.Clear();
    EXPECT_EQ(changes, 0);
    l.Add(4);
    l.Add(2);
    l.Add(4);
    EXPECT_EQ(changes, 3);
    // On {4, 2, 4}, IndexOf(4) is expected to give 2, the later match.
    EXPECT_EQ(l.IndexOf(4), 2);
    EXPECT_EQ(l.IndexOf(3), -1);
    l.Delete(0);
    EXPECT_EQ(l.Count(), 2);
    EXPECT_EQ(l.Items(0), 2);
    EXPECT_EQ(l.Items(1), 4);
    EXPECT_THROW(l.Delete(2), EListError);
    EXPECT_THROW(l.GetItem(-1), EListError);
    EXPECT_EQ(l.Count(), 2);
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(changes, 5);
}

TEST(TIntegerList, ContainsMatchAndCopy) {
    TIntegerList a, b, empty;
    a.Add(1);
    a.Add(2);
    b.Add(3);
    // ContainsMatch is true when the lists share any value and false when either list is empty;
    // the true case is checked both ways.
    EXPECT_FALSE(a.ContainsMatch(b));
    b.Add(2);
    EXPECT_TRUE(a.ContainsMatch(b));
    EXPECT_TRUE(b.ContainsMatch(a));
    EXPECT_FALSE(a.ContainsMatch(empty));
    EXPECT_FALSE(empty.ContainsMatch(a));
    // Copy replaces b's content with a's, and copying a list onto itself keeps it.
    b.Copy(a);
    ASSERT_EQ(b.Count(), 2);
    EXPECT_EQ(b.Items(0), 1);
    EXPECT_EQ(b.Items(1), 2);
    a.Copy(a);
    EXPECT_EQ(a.Count(), 2);
}

TEST(Globals, SettingsStartValues) {
    // HookListTest restores three of these values around each of its tests.
    EXPECT_TRUE(g_ShowFiles && g_FindInjections && g_FindAllExec && g_FindRelocHooks && g_FindPatches &&
                g_FindTables && g_FindHWBP && g_ScanWritable && g_CorDllMain);
    EXPECT_FALSE(g_FindVirtual);
    EXPECT_EQ(g_iPatchLen, 20);
}

}  // namespace
