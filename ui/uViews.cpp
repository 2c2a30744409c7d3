/*
 * Turns processes, modules and hooks into the texts, colours, check-mark decisions and sort orders
 * that the list views show, without touching a window. Most functions are pure: each maps one
 * row's data to a cell text or a TRowStyle. THookRows holds a pointer to a THookList it does not
 * own, plus the list indexes in view order. Assign resets that order, Hook maps a view row through
 * it, and Sort reorders it and reports where each old row went. The clipboard functions pad chosen
 * columns to their widest cell so the joined rows line up.
 */
#include "uViews.h"

#include <algorithm>
#include <cwchar>

uint32_t HiDWord(int64_t i) { return uint32_t(uint64_t(i) >> 32); }
uint32_t LoDWord(int64_t i) { return uint32_t(uint64_t(i)); }

// Examples: v = 0x123456789 with b64 false prints "0x123456789", since the high half is non-zero;
// v = 0x401000 prints "0x00401000". The 40-character buffer fits the longest form, "0x" plus 8
// digits, a blank and 8 digits.
std::wstring AddressCell(int64_t v, bool b64) {
    wchar_t buf[40];
    if (b64)
        swprintf(buf, 40, L"0x%08X %08X", HiDWord(v), LoDWord(v));
    else if (HiDWord(v) != 0)
        swprintf(buf, 40, L"0x%X%08X", HiDWord(v), LoDWord(v));
    else
        swprintf(buf, 40, L"0x%08X", LoDWord(v));
    return buf;
}

std::wstring ProcessCaption(uint32_t pid) { return L"[" + std::to_wstring(pid) + L"]"; }

std::wstring ProcessImageText(const std::wstring& name, bool win64, bool proc64) {
    // Only a 32-bit process on 64-bit Windows gets the mark; on 32-bit Windows the name is
    // returned unchanged.
    return win64 && !proc64 ? name + L"*32" : name;
}

std::wstring SelectedProcessText(uint32_t pid, const std::wstring& name, bool proc64) {
    // Example: pid 412, "app.exe", 32-bit gives "<[412]app.exe*32>".
    return L"<[" + std::to_wstring(pid) + L"]" + name + (proc64 ? L">" : L"*32>");
}

// Image rows show whatever the filter says; modDiscard and any state not listed fall to the
// default branch and are hidden.
bool ModuleRowShown(eModType st, const TModuleFilter& f) {
    switch (st) {
    case modLinkedImage:
    case modUnlinkedImage:
        return true;
    case modExecutable:
        return f.Executable;
    case modVirtual:
        return f.Virtual;
    case modFile:
        return f.ShowFile;
    case modSelfReference:
    case modIntermodReference:
        return f.Injection;
    default:
        return false;
    }
}

bool ModuleInitiallyChecked(eModType st) { return st == modLinkedImage || st == modUnlinkedImage; }

bool MayHoldCheckMark(eModType st) { return st == modLinkedImage || st == modUnlinkedImage || st == modDiscard; }

// Unchecking a markable row stores modDiscard, and checking it again restores ModBackup, which
// this function reads but never writes. For other states, checking returns False so the caller
// clears the mark again, while unchecking returns True.
bool ModuleCheckChanged(TModule& m, bool nowChecked) {
    if (!MayHoldCheckMark(m.ModState)) return !nowChecked;
    if (nowChecked && m.ModState == modDiscard)
        m.ModState = m.ModBackup;
    else if (!nowChecked)
        m.ModState = modDiscard;
    return true;
}

namespace {
TRowStyle Back(COLORREF c) {
    TRowStyle s;
    s.HasBackground = true;
    s.Background = c;
    return s;
}
}  // namespace

TRowStyle ProcessRowStyle(bool win64, bool proc64, bool access) {
    TRowStyle s;
    if (win64) s = Back(proc64 ? RGB(0, 255, 0) : RGB(166, 202, 240));
    // Checked after the bitness colour, so red replaces green or blue for a process without
    // access. On 32-bit Windows an accessible process gets no style.
    if (!access) s = Back(RGB(255, 0, 0));
    return s;
}

TRowStyle ModuleRowStyle(eModType st, bool isMainMod) {
    TRowStyle s;
    switch (st) {
    case modLinkedImage:
        s.HasText = true;
        s.Text = RGB(0, 0, 255);
        break;
    case modFile:
        s = Back(RGB(0, 255, 0));
        break;
    case modUnlinkedImage:
    case modIntermodReference:
        s = Back(RGB(255, 0, 0));
        break;
    case modExecutable:
        s = Back(RGB(0, 255, 255));
        break;
    case modSelfReference:
        s = Back(RGB(255, 255, 0));
        break;
    case modVirtual:
        s = Back(RGB(255, 105, 180));
        break;
    default:
        break;
    }
    // Set after the switch, so the main module is bold whatever its colour; states in the default
    // branch get bold alone.
    s.Bold = isMainMod;
    return s;
}

// Example: sorted on column 2 ascending, a click on 2 makes it descending, and a click on 3 then
// gives column 3 ascending.
void SortColumnClicked(int& sortColumn, bool& sortReverse, int column) {
    if (column != sortColumn) {
        sortColumn = column;
        sortReverse = false;
    } else {
        sortReverse = !sortReverse;
    }
}

int CompareViewText(const std::wstring& a, const std::wstring& b) {
    // Flags 0 keep case significant; the explicit lengths compare the whole strings. A failed call
    // returns 0, which maps to 0, as if equal.
    int r = CompareStringW(LOCALE_USER_DEFAULT, 0, a.c_str(), int(a.size()), b.c_str(), int(b.size()));
    return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

// Equal ids give -1, so a sort never sees two processes as equal.
int ComparePIDs(uint32_t a, uint32_t b) { return a > b ? 1 : -1; }

int CompareSubItems(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b, int column,
                    bool reverse) {
    static const std::wstring empty;
    // A row too short for the column compares as an empty text.
    const std::wstring& x = size_t(column) < a.size() ? a[size_t(column)] : empty;
    const std::wstring& y = size_t(column) < b.size() ? b[size_t(column)] : empty;
    int r = CompareViewText(x, y);
    return reverse ? -r : r;
}

namespace {
// By reference: the view's sort compares these texts many times over.
const std::wstring& TypeTextRef(const THook& h) {
    static const std::wstring kRelocLocal = L"Relocation - Local", kRelocInter = L"Relocation - Intermodular",
                              kEATLocal = L"EAT - Local", kIATHomonymous = L"IAT - Homonymous",
                              kEATInter = L"EAT - Intermodular", kIATLocal = L"IAT - Local",
                              kIATInter = L"IAT - Intermodular", kNone;
    // htMemory uses the finding's own patch-type text. htHWBP shows sOrgInstr here, and
    // OriginalTextRef blanks it for that type.
    switch (h._Type) {
    case htMemory:
        return h.sPatchType;
    case htRelocLocal:
        return kRelocLocal;
    case htRelocIntermodular:
        return kRelocInter;
    case htEATLocal:
        return kEATLocal;
    case htIATHomonymous:
        return kIATHomonymous;
    case htEATIntermodular:
        return kEATInter;
    case htIATLocal:
        return kIATLocal;
    case htIATIntermodular:
        return kIATInter;
    case htHWBP:
        return h.sOrgInstr;
    }
    return kNone;
}

const std::wstring& OriginalTextRef(const THook& h) {
    static const std::wstring kNone;
    return h._Type == htHWBP ? kNone : h.sOrgInstr;
}
}  // namespace

std::wstring HookTypeText(const THook& h) { return TypeTextRef(h); }

std::wstring HookOriginalText(const THook& h) { return OriginalTextRef(h); }

// The reference points into h or at a static, so it stays valid only while h lives.
const std::wstring& HookColumnText(const THook& h, int column) {
    static const std::wstring kNone;
    switch (column) {
    case 0:
        return h.sHookedObj;
    case 1:
        return h.sredInfo;
    case 2:
        return TypeTextRef(h);
    case 3:
        return OriginalTextRef(h);
    case 4:
        return h.sNewInstr;
    }
    return kNone;
}

void THookRows::Assign(const THookList* list) {
    FList = list;
    FOrder.clear();
    // A null list gives zero rows; otherwise the rows start as indexes 0 to n-1.
    const int32_t n = list ? list->Count() : 0;
    FOrder.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) FOrder.push_back(i);
}

void THookRows::Clear() {
    FList = nullptr;
    FOrder.clear();
    // shrink_to_fit also gives back the index memory of a large former list.
    FOrder.shrink_to_fit();
}

THook* THookRows::Hook(int row) const {
    if (!FList || row < 0 || size_t(row) >= FOrder.size()) return nullptr;
    const int32_t i = FOrder[size_t(row)];
    // The index is checked against the list's current Count, so rows of a list that shrank since
    // Assign yield nullptr.
    return i < FList->Count() ? FList->GetItem(i) : nullptr;
}

std::vector<int> THookRows::Sort(const std::function<int(const THook&, const THook&)>& cmp) {
    // The row numbers travel with the list indexes, so each row's new place
    // is known afterwards (selection and focus follow their rows).
    std::vector<std::pair<int32_t, int>> rows(FOrder.size());
    for (size_t i = 0; i < FOrder.size(); ++i) rows[i] = {FOrder[i], int(i)};
    // stable_sort keeps findings that cmp calls equal in their current view order. Every stored
    // index must still be valid in FList, because GetItem is dereferenced unchecked.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        return cmp(*FList->GetItem(a.first), *FList->GetItem(b.first)) < 0;
    });
    std::vector<int> newRow(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        FOrder[i] = rows[i].first;
        // Example: rows A, B, C sorted to C, A, B give pairs (C,2), (A,0), (B,1), hence newRow =
        // [1, 2, 0].
        newRow[size_t(rows[i].second)] = int(i);
    }
    return newRow;
}

TRowStyle HookRowStyle(THookType t) {
    switch (t) {
    case htEATLocal:
    case htEATIntermodular:
        return Back(RGB(255, 255, 0));
    case htIATLocal:
    case htIATIntermodular:
        return Back(RGB(255, 165, 0));
    case htHWBP:
        return Back(RGB(0, 255, 255));
    default:
        // Memory and relocation hooks and any other type get the plain style.
        return TRowStyle();
    }
}

std::wstring ExtendString(const std::wstring& s, int32_t n) {
    std::wstring r = s;
    // A length n of 0 or less, or a text already as long as n, leaves the text unchanged; "ab"
    // with n = 5 becomes "ab" plus three blanks.
    if (n > 0 && r.size() < size_t(n)) r.append(size_t(n) - r.size(), L' ');
    return r;
}

std::wstring TrimText(const std::wstring& s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] <= L' ') ++a;
    while (b > a && s[b - 1] <= L' ') --b;
    // Every character up to L' ' counts, so an all-blank or all-control text becomes empty.
    return s.substr(a, b - a);
}

namespace {
const std::wstring& Col(const std::vector<std::wstring>& row, size_t c) {
    static const std::wstring empty;
    return c < row.size() ? row[c] : empty;
}
int32_t Widest(const std::vector<std::vector<std::wstring>>& rows, size_t c, bool trim) {
    size_t w = 0;
    // With trim, widths are measured after TrimText, matching the trimmed caption that
    // HookRowsText pads.
    for (const auto& r : rows) w = std::max(w, (trim ? TrimText(Col(r, c)) : Col(r, c)).size());
    return int32_t(w);
}
}  // namespace

std::wstring ModuleRowsText(const std::vector<std::vector<std::wstring>>& rows) {
    const std::wstring bar = L" || ";
    if (rows.empty()) return L"";
    if (rows.size() == 1) {
        const auto& r = rows[0];
        std::wstring s = Col(r, 0) + bar + Col(r, 1) + bar + Col(r, 2);
        if (!Col(r, 3).empty()) s += bar + Col(r, 3);
        return s;
    }
    // Only the caption and the path are padded. The path is padded even though it is the last
    // column, so shorter paths end in blanks.
    int32_t w0 = Widest(rows, 0, false), w3 = Widest(rows, 3, false);
    std::wstring s;
    for (const auto& r : rows)
        s += ExtendString(Col(r, 0), w0) + bar + Col(r, 1) + bar + Col(r, 2) + bar + ExtendString(Col(r, 3), w3) +
             L"\r\n";
    return s;
}

std::wstring HookRowsText(const std::vector<std::vector<std::wstring>>& rows) {
    const std::wstring bar = L" || ";
    // Empty rows give widths of 0 and an empty result.
    int32_t w0 = Widest(rows, 0, true), w1 = Widest(rows, 1, false), w2 = Widest(rows, 2, false),
            w3 = Widest(rows, 3, false);
    std::wstring s;
    for (const auto& r : rows)
        s += ExtendString(TrimText(Col(r, 0)), w0) + bar + ExtendString(Col(r, 1), w1) + bar +
             ExtendString(Col(r, 2), w2) + bar + ExtendString(Col(r, 3), w3) + bar + Col(r, 4) + L"\r\n";
    return s;
}

std::wstring DumpPattern(const std::wstring& moduleName) {
    size_t dot = moduleName.find_last_of(L'.');
    size_t sep = moduleName.find_last_of(L"\\/:");
    // A dot before the last separator belongs to a folder, so "C:\a.b\file" gives "*", and
    // "kernel32.dll" gives "*.dll".
    if (dot == std::wstring::npos || (sep != std::wstring::npos && dot < sep)) return L"*";
    return L"*" + moduleName.substr(dot);
}
