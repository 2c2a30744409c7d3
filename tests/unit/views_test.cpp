// Rules of the process, module and hook views that need no window.
#include <gtest/gtest.h>

#include "uControls.h"
#include "uViews.h"

// 32-bit cells are 0x followed by eight upper-case hex digits. 64-bit cells split into high and
// low dwords of eight digits each, joined by a space, so 0x7FEFD3A0000 gives 0x000007FE FD3A0000.
// A 32-bit cell of a wider value keeps all its digits, and -1 in 64 bits shows every bit set.
TEST(ViewTexts, AddressCells) {
    struct Case {
        int64_t v;
        bool b64;
        const wchar_t* text;
    } cases[] = {
        {0x400000, false, L"0x00400000"},
        {0xFFFFFFFFLL, false, L"0xFFFFFFFF"},
        {0, false, L"0x00000000"},
        {0x7FEFD3A0000LL, true, L"0x000007FE FD3A0000"},
        {0x400000, true, L"0x00000000 00400000"},
        {-1, true, L"0xFFFFFFFF FFFFFFFF"},
        {0xabcdef, false, L"0x00ABCDEF"},
        {0x123456789LL, false, L"0x123456789"},
    };
    for (const Case& c : cases) { EXPECT_EQ(AddressCell(c.v, c.b64), c.text); }
    // These are the two halves used by the 64-bit form: 0x7FE and 0xFD3A0000.
    EXPECT_EQ(HiDWord(0x7FEFD3A0000LL), 0x7FEu);
    EXPECT_EQ(LoDWord(0x7FEFD3A0000LL), 0xFD3A0000u);
}

// A 32-bit process gets *32 on its image text only on 64-bit Windows. The selected-process label,
// however, shows *32 whenever the process is not 64-bit, wrapped as <[pid]image>.
TEST(ViewTexts, ProcessRows) {
    EXPECT_EQ(ProcessCaption(1234), L"[1234]");
    struct Case {
        bool win64, proc64;
        const wchar_t* image;
        const wchar_t* label;
    } cases[] = {
        {true, false, L"notepad.exe*32", L"<[1234]notepad.exe*32>"},
        {true, true, L"notepad.exe", L"<[1234]notepad.exe>"},
        {false, false, L"notepad.exe", L"<[1234]notepad.exe*32>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessImageText(L"notepad.exe", c.win64, c.proc64), c.image);
        EXPECT_EQ(SelectedProcessText(1234, L"notepad.exe", c.proc64), c.label);
    }
}

// Linked and unlinked images show under every filter and start checked. Discarded modules never
// show, yet they may hold a mark. Every other kind shows only when its own box is on and starts
// unchecked.
TEST(ModuleRows, FilterAndInitialCheckMarks) {
    struct Case {
        eModType st;
        bool allOn, allOff, onlyOwnBox, checked, mayHold;
    } cases[] = {
        // Shown with every box on / every box off / only its own box on.
        {modLinkedImage, true, true, true, true, true},
        {modUnlinkedImage, true, true, true, true, true},
        {modExecutable, true, false, true, false, false},
        {modVirtual, true, false, true, false, false},
        {modFile, true, false, true, false, false},
        {modSelfReference, true, false, true, false, false},
        {modIntermodReference, true, false, true, false, false},
        {modDiscard, false, false, false, false, true},
    };
    TModuleFilter on{true, true, true, true}, off{false, false, false, false};
    for (const Case& c : cases) {
        TModuleFilter own = off;
        if (c.st == modExecutable) own.Executable = true;
        if (c.st == modVirtual) own.Virtual = true;
        if (c.st == modFile) own.ShowFile = true;
        // Both reference kinds share the Injection box.
        if (c.st == modSelfReference || c.st == modIntermodReference) own.Injection = true;
        EXPECT_EQ(ModuleRowShown(c.st, on), c.allOn) << c.st;
        EXPECT_EQ(ModuleRowShown(c.st, off), c.allOff) << c.st;
        EXPECT_EQ(ModuleRowShown(c.st, own), c.onlyOwnBox) << c.st;
        EXPECT_EQ(ModuleInitiallyChecked(c.st), c.checked) << c.st;
        EXPECT_EQ(MayHoldCheckMark(c.st), c.mayHold) << c.st;
    }
    // Each box shows only its own kinds.
    TModuleFilter exec{false, false, true, false};
    // With only the third box on, file and virtual rows stay hidden.
    EXPECT_FALSE(ModuleRowShown(modFile, exec));
    EXPECT_FALSE(ModuleRowShown(modVirtual, exec));
}

// Unchecking a linked or unlinked image turns it into modDiscard, and checking a discarded one
// restores the kind kept in ModBackup, which itself is never changed. The return value says
// whether the new mark stands.
TEST(ModuleRows, CheckMarkChanges) {
    struct Case {
        eModType state, backup;
        bool nowChecked;
        bool keep;
        eModType after;
    } cases[] = {
        {modLinkedImage, modLinkedImage, false, true, modDiscard},
        {modDiscard, modLinkedImage, true, true, modLinkedImage},
        {modUnlinkedImage, modUnlinkedImage, false, true, modDiscard},
        {modDiscard, modUnlinkedImage, true, true, modUnlinkedImage},
        {modLinkedImage, modLinkedImage, true, true, modLinkedImage},
        {modDiscard, modDiscard, false, true, modDiscard},
        // Kinds that may not hold a mark lose it again and stay as they are.
        {modFile, modFile, true, false, modFile},
        {modExecutable, modExecutable, true, false, modExecutable},
        {modVirtual, modVirtual, true, false, modVirtual},
        {modFile, modFile, false, true, modFile},
    };
    for (const Case& c : cases) {
        TModule m;
        m.ModState = c.state;
        m.ModBackup = c.backup;
        // keep false means the mark is refused and ModState is left as it was.
        EXPECT_EQ(ModuleCheckChanged(m, c.nowChecked), c.keep) << c.state << " " << c.nowChecked;
        EXPECT_EQ(m.ModState, c.after) << c.state << " " << c.nowChecked;
        EXPECT_EQ(m.ModBackup, c.backup);
    }
}

// On 64-bit Windows an accessible 64-bit process is green and a 32-bit one light blue. A process
// without access is red on either system, and an accessible process on 32-bit Windows gets no
// style.
TEST(RowColours, ProcessAndModuleRows) {
    auto back = [](COLORREF c) {
        TRowStyle s;
        s.HasBackground = true;
        s.Background = c;
        return s;
    };
    struct PCase {
        bool win64, proc64, access;
        TRowStyle style;
    } pcases[] = {
        {true, true, true, back(RGB(0, 255, 0))},
        {true, false, true, back(RGB(166, 202, 240))},
        {true, true, false, back(RGB(255, 0, 0))},
        {true, false, false, back(RGB(255, 0, 0))},
        {false, false, true, TRowStyle()},
        {false, false, false, back(RGB(255, 0, 0))},
    };
    for (const PCase& c : pcases)
        EXPECT_TRUE(ProcessRowStyle(c.win64, c.proc64, c.access) == c.style) << c.win64 << c.proc64 << c.access;

    // Linked images colour their text blue rather than the background.
    TRowStyle blue;
    blue.HasText = true;
    blue.Text = RGB(0, 0, 255);
    struct MCase {
        eModType st;
        TRowStyle style;
    } mcases[] = {
        {modLinkedImage, blue},
        {modFile, back(RGB(0, 255, 0))},
        {modUnlinkedImage, back(RGB(255, 0, 0))},
        {modIntermodReference, back(RGB(255, 0, 0))},
        {modExecutable, back(RGB(0, 255, 255))},
        {modSelfReference, back(RGB(255, 255, 0))},
        {modVirtual, back(RGB(255, 105, 180))},
        {modDiscard, TRowStyle()},
    };
    for (const MCase& c : mcases) {
        EXPECT_TRUE(ModuleRowStyle(c.st, false) == c.style) << c.st;
        TRowStyle bold = c.style;
        bold.Bold = true;
        // The bold flag only adds Bold and keeps the same colours.
        EXPECT_TRUE(ModuleRowStyle(c.st, true) == bold) << c.st;
    }
}

// Hook types map to fixed names, except hardware breakpoints, whose type text is their sOrgInstr
// and whose original column is empty. EAT rows are yellow, local and intermodular IAT rows orange,
// and breakpoints cyan; the rest, homonymous IAT included, have no background.
TEST(HookRows, TypeTextsAndColours) {
    THook h;
    h.sPatchType = L"Detour";
    h.sOrgInstr = L"Dr0 (Execute)";
    struct Case {
        THookType t;
        const wchar_t* type;
        bool original;
        COLORREF bg;  // 0: none
    } cases[] = {
        {htMemory, L"Detour", true, 0},
        {htRelocLocal, L"Relocation - Local", true, 0},
        {htRelocIntermodular, L"Relocation - Intermodular", true, 0},
        {htEATLocal, L"EAT - Local", true, RGB(255, 255, 0)},
        {htIATHomonymous, L"IAT - Homonymous", true, 0},
        {htEATIntermodular, L"EAT - Intermodular", true, RGB(255, 255, 0)},
        {htIATLocal, L"IAT - Local", true, RGB(255, 165, 0)},
        {htIATIntermodular, L"IAT - Intermodular", true, RGB(255, 165, 0)},
        {htHWBP, L"Dr0 (Execute)", false, RGB(0, 255, 255)},
    };
    for (const Case& c : cases) {
        h._Type = c.t;
        EXPECT_EQ(HookTypeText(h), c.type);
        EXPECT_EQ(HookOriginalText(h), c.original ? h.sOrgInstr : L"");
        TRowStyle s = HookRowStyle(c.t);
        // A bg of 0 marks a row with no background, so HasBackground must be false.
        EXPECT_EQ(s.HasBackground, c.bg != 0) << int(c.t);
        if (c.bg) { EXPECT_EQ(s.Background, c.bg) << int(c.t); }
    }
}

// The hook view's rows: every finding of the list in list order, the column
// texts the view shows, and a stable sort that says where each row went.
TEST(HookRows, ListOrderColumnTextsAndStableSort) {
    struct Case {
        THookType t;
        const wchar_t* obj;
        const wchar_t* org;
    } cases[] = {
        {htEATLocal, L"b.dll!F", L"0x1"},        {htIATLocal, L"a.dll!G", L"0x2"},
        {htEATLocal, L"c.dll!H", L"0x3"},        {htHWBP, L"Thread 7", L"Dr0 (Execute)"},
        {htIATIntermodular, L"a.dll!G", L"0x5"},
    };
    THookList list;
    for (const Case& c : cases) {
        auto* h = new THook;
        h->_Type = c.t;
        // &c - cases is the case's index, so the starts run from 0x1000 to 0x1004.
        h->dwVAStart = int64_t(0x1000 + (&c - cases));
        h->sHookedObj = c.obj;
        h->sredInfo = L"info";
        h->sOrgInstr = c.org;
        h->sNewInstr = L"new";
        ASSERT_GE(list.Add(h), 0);
    }
    THookRows rows;
    EXPECT_EQ(rows.Count(), 0);
    // Before Assign, and for any index out of range, Hook returns nullptr.
    EXPECT_EQ(rows.Hook(0), nullptr);
    rows.Assign(&list);
    ASSERT_EQ(rows.Count(), 5);
    // The rows hold the list's own hooks, in list order.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rows.Hook(i), list.GetItem(i));
    EXPECT_EQ(rows.Hook(-1), nullptr);
    EXPECT_EQ(rows.Hook(5), nullptr);

    // Column texts: caption, info, type text, original (none for a
    // breakpoint), new; nothing past the last column.
    const THook& bp = *list.GetItem(3);
    EXPECT_EQ(HookColumnText(bp, 0), L"Thread 7");
    EXPECT_EQ(HookColumnText(bp, 1), L"info");
    EXPECT_EQ(HookColumnText(bp, 2), L"Dr0 (Execute)");
    EXPECT_EQ(HookColumnText(bp, 3), L"");
    EXPECT_EQ(HookColumnText(bp, 4), L"new");
    EXPECT_EQ(HookColumnText(bp, 5), L"");
    // For a row that is not a breakpoint, the type column gives the type name and the original
    // column gives sOrgInstr.
    EXPECT_EQ(HookColumnText(*list.GetItem(0), 2), L"EAT - Local");
    EXPECT_EQ(HookColumnText(*list.GetItem(0), 3), L"0x1");

    // By caption: equal captions keep their order, in both directions.
    auto byCaption = [](bool reverse) {
        // Reversing negates the comparison rather than reversing the result, so equal captions
        // keep their order in the descending sort too.
        return [reverse](const THook& a, const THook& b) {
            const int r = CompareViewText(a.sHookedObj, b.sHookedObj);
            return reverse ? -r : r;
        };
    };
    auto order = [&] {
        std::vector<std::wstring> o;
        for (int i = 0; i < rows.Count(); ++i) o.push_back(rows.Hook(i)->sOrgInstr);
        return o;
    };
    // For each row's position before the sort, Sort returns the position it moved to: b.dll!F goes
    // from 0 to 2, and the first a.dll!G from 1 to 0.
    std::vector<int> moved = rows.Sort(byCaption(false));
    EXPECT_EQ(order(), (std::vector<std::wstring>{L"0x2", L"0x5", L"0x1", L"0x3", L"Dr0 (Execute)"}));
    EXPECT_EQ(moved, (std::vector<int>{2, 0, 3, 4, 1}));
    moved = rows.Sort(byCaption(true));
    EXPECT_EQ(order(), (std::vector<std::wstring>{L"Dr0 (Execute)", L"0x3", L"0x1", L"0x2", L"0x5"}));
    // The indexes now refer to the ascending order: the two a.dll!G rows at 0 and 1 move to 3 and
    // 4 and keep their order, and Thread 7 moves from 4 to 0.
    EXPECT_EQ(moved, (std::vector<int>{3, 4, 2, 1, 0}));
    for (int i = 0; i < 5; ++i) EXPECT_NE(rows.Hook(i), nullptr);

    // After Clear the rows are empty, and sorting them yields an empty move list.
    rows.Clear();
    EXPECT_EQ(rows.Count(), 0);
    EXPECT_EQ(rows.Hook(0), nullptr);
    EXPECT_TRUE(rows.Sort(byCaption(false)).empty());
}

// Clicking the sorted column flips the direction; clicking another column sorts that column
// ascending.
TEST(Sorting, HeaderClicksAndComparisons) {
    // Column field, direction field, clicked column -> new fields.
    struct Click {
        int col;
        bool rev;
        int clicked;
        int newCol;
        bool newRev;
    } clicks[] = {
        {1, false, 1, 1, true},  // the module scan's column, clicked: descending
        {1, true, 1, 1, false},
        {1, true, 2, 2, false},
        {0, false, 3, 3, false},
    };
    for (const Click& c : clicks) {
        int col = c.col;
        bool rev = c.rev;
        SortColumnClicked(col, rev, c.clicked);
        EXPECT_EQ(col, c.newCol);
        EXPECT_EQ(rev, c.newRev);
    }
    // ComparePIDs returns 1 only for a larger PID and -1 otherwise, equal PIDs included, so it
    // never reports a tie.
    EXPECT_EQ(ComparePIDs(5, 4), 1);
    EXPECT_EQ(ComparePIDs(4, 5), -1);
    EXPECT_EQ(ComparePIDs(4, 4), -1);  // never 0
    EXPECT_EQ(CompareViewText(L"a", L"b"), -1);
    EXPECT_EQ(CompareViewText(L"b", L"a"), 1);
    EXPECT_EQ(CompareViewText(L"abc", L"abc"), 0);
    EXPECT_NE(CompareViewText(L"abc", L"ABC"), 0);  // case-sensitive
    std::vector<std::wstring> r1{L"a.dll", L"0x00400000"}, r2{L"b.dll", L"0x00300000"};
    // CompareSubItems compares the texts of one column, so "0x00400000" against "0x00300000" gives
    // 1. With reverse set the sign flips, and a column index past the rows' cells compares as
    // equal.
    EXPECT_EQ(CompareSubItems(r1, r2, 0, false), -1);
    EXPECT_EQ(CompareSubItems(r1, r2, 1, false), 1);
    EXPECT_EQ(CompareSubItems(r1, r2, 1, true), -1);
    EXPECT_EQ(CompareSubItems(r1, r2, 5, false), 0);  // a column the rows lack
}

// The frame grows from 200x100 to 300x160, by 100 and 60. An anchor on both sides stretches the
// size, and an anchor on only the far side moves the position by the growth. With no anchors the
// control keeps its centre in proportion: the centre at 60 of 200 becomes 90 of 300, so left is 90
// - 50 = 40, and 45 of 100 becomes 72 of 160, so top is 47.
TEST(Layout, AnchorsFollowTheFrame) {
    TBounds d{10, 20, 100, 50};
    struct Case {
        unsigned anchors;
        TBounds expected;  // frame grown from 200x100 to 300x160
    } cases[] = {
        {akLeft | akTop, {10, 20, 100, 50}},
        {akAll, {10, 20, 200, 110}},
        {akLeft | akBottom, {10, 80, 100, 50}},
        {akRight | akTop, {110, 20, 100, 50}},
        {akLeft | akRight | akBottom, {10, 80, 200, 50}},
        {0, {40, 47, 100, 50}},
    };
    for (const Case& c : cases) { EXPECT_TRUE(AnchorBounds(d, c.anchors, 200, 100, 300, 160) == c.expected) << c.anchors; }
    // A frame shrunk below the control's size leaves no negative size.
    EXPECT_EQ(AnchorBounds(d, akAll, 200, 100, 50, 20).Width, 0);
    // ParseSpinText reads the number from the trimmed text and falls back to the second argument
    // for empty or non-numeric text.
    EXPECT_EQ(ParseSpinText(L"5", 7), 5);
    EXPECT_EQ(ParseSpinText(L"x", 7), 7);
    EXPECT_EQ(ParseSpinText(L"", 7), 7);
    EXPECT_EQ(ParseSpinText(L" 999 ", 7), 999);
}

// With several rows, each cell is padded to its column's widest text, the last column included,
// cells are joined by ||, and every line ends with CRLF; for example, a.exe gets four spaces to
// match ntdll.dll. No rows give an empty text.
TEST(ClipboardTexts, ModuleRows) {
    using Rows = std::vector<std::vector<std::wstring>>;
    struct Case {
        Rows rows;
        const wchar_t* text;
    } cases[] = {
        {{{L"a.exe", L"0x00400000", L"0x00010000", L"C:\\a.exe"},
          {L"ntdll.dll", L"0x77000000", L"0x00100000", L"C:\\windows\\ntdll.dll"}},
         L"a.exe     || 0x00400000 || 0x00010000 || C:\\a.exe            \r\n"
         L"ntdll.dll || 0x77000000 || 0x00100000 || C:\\windows\\ntdll.dll\r\n"},
        // One row: nothing padded, no line end, an empty path left out.
        {{{L"a.exe", L"0x00400000", L"0x00010000", L"C:\\a.exe"}}, L"a.exe || 0x00400000 || 0x00010000 || C:\\a.exe"},
        {{{L"$exR1", L"0x00500000", L"0x00001000", L""}}, L"$exR1 || 0x00500000 || 0x00001000"},
        {{}, L""},
    };
    for (const Case& c : cases) { EXPECT_EQ(ModuleRowsText(c.rows), c.text); }
}

TEST(ClipboardTexts, HookRowsAndHelpers) {
    using Rows = std::vector<std::vector<std::wstring>>;
    Rows one{{L"  kernel32.dll!Sleep ", L"0x1 => [0x2] :: x", L"Detour", L"mov edi, edi", L"jmp 0x2"}};
    // Hook rows trim each cell first, and even a single row ends with CRLF.
    EXPECT_EQ(HookRowsText(one), L"kernel32.dll!Sleep || 0x1 => [0x2] :: x || Detour || mov edi, edi || jmp 0x2\r\n");
    // Once the tab is trimmed, longer is six wide, so a gets five spaces, and the empty original
    // cell is padded to the three of ddd.
    Rows two{{L"a", L"bb", L"c", L"", L"n1"}, {L"\tlonger", L"b", L"cc", L"ddd", L"n2"}};
    EXPECT_EQ(HookRowsText(two), L"a      || bb || c  ||     || n1\r\n"
                                 L"longer || b  || cc || ddd || n2\r\n");
    // ExtendString pads on the right up to the length and never cuts a longer text.
    EXPECT_EQ(ExtendString(L"ab", 4), L"ab  ");
    EXPECT_EQ(ExtendString(L"abcd", 2), L"abcd");
    // TrimText strips spaces, tabs, CR and LF from both ends only.
    EXPECT_EQ(TrimText(L" \t x y\r\n"), L"x y");
    // DumpPattern keeps the part after the last dot, behind *, so a.b.sys gives *.sys; a name
    // without a dot gives *.
    EXPECT_EQ(DumpPattern(L"ntdll.dll"), L"*.dll");
    EXPECT_EQ(DumpPattern(L"$exR1670000"), L"*");
    EXPECT_EQ(DumpPattern(L"a.b.sys"), L"*.sys");
}
