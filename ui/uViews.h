// Rules of the process and module views that need no window: row texts,
// the module filter and check marks, row colours and sort comparisons.
#pragma once

#include "uTHookList.h"
#include "uTModList.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

uint32_t HiDWord(int64_t i);
uint32_t LoDWord(int64_t i);

// "0x" and at least 8 upper-case digits; for a 64-bit target the upper and
// lower halves, 8 digits each, split by a blank ("0x000007FE FD3A0000").
std::wstring AddressCell(int64_t v, bool b64);

// Process rows: caption "[%d]", the image text with "*32" for a 32-bit
// process on 64-bit Windows, and the selected-process label.
std::wstring ProcessCaption(uint32_t pid);
std::wstring ProcessImageText(const std::wstring& name, bool win64, bool proc64);
std::wstring SelectedProcessText(uint32_t pid, const std::wstring& name, bool proc64);

// The states of the four filter boxes.
struct TModuleFilter {
    bool ShowFile = true, Injection = true, Executable = true, Virtual = false;
};
bool ModuleRowShown(eModType st, const TModuleFilter& f);
// A new row is checked for the two image kinds.
bool ModuleInitiallyChecked(eModType st);
// Only image rows and discarded ones may keep a check mark.
bool MayHoldCheckMark(eModType st);

// Applies a changed check mark of a module row: returns False when the mark
// must be removed again (the module may not hold one).
bool ModuleCheckChanged(TModule& m, bool nowChecked);

struct TRowStyle {
    bool HasBackground = false;
    COLORREF Background = 0;
    bool HasText = false;
    COLORREF Text = 0;
    bool Bold = false;
    bool operator==(const TRowStyle&) const = default;
};
TRowStyle ProcessRowStyle(bool win64, bool proc64, bool access);
TRowStyle ModuleRowStyle(eModType st, bool isMainMod);

// Sorting. A header click on the sort column reverses the direction, on
// another column makes it the ascending sort column.
void SortColumnClicked(int& sortColumn, bool& sortReverse, int column);
// The user's locale-aware, case-sensitive text order: -1, 0 or 1.
int CompareViewText(const std::wstring& a, const std::wstring& b);
// Process ids: 1 when a's is greater, else -1 (never 0).
int ComparePIDs(uint32_t a, uint32_t b);
// Column c >= 1 of two rows (caption first), negated when reverse.
int CompareSubItems(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b, int column,
                    bool reverse);

// Hook rows: the "Type of Hook" text and the row colours.
std::wstring HookTypeText(const THook& h);
// "Original Instruction / Bytes": empty for a hardware breakpoint.
std::wstring HookOriginalText(const THook& h);
TRowStyle HookRowStyle(THookType t);
// The text a hook row shows in a column (0 caption to 4); empty past the last.
const std::wstring& HookColumnText(const THook& h, int column);

// The hook view's rows: the findings of one list in view order. The view
// asks for the rows it draws, so any number of findings costs the window
// nothing until they are shown.
class THookRows {
public:
    // The rows of a list, in list order; the list outlives them (Clear first).
    void Assign(const THookList* list);
    void Clear();
    int Count() const { return int(FOrder.size()); }
    // The finding of a row, or nullptr outside the rows.
    THook* Hook(int row) const;
    // Sorts the rows stably by cmp (a row's finding against another's: -1, 0
    // or 1); returns each old row's new place.
    std::vector<int> Sort(const std::function<int(const THook&, const THook&)>& cmp);

private:
    const THookList* FList = nullptr;
    std::vector<int32_t> FOrder;  // list indexes
};

// Clipboard texts of selected rows; each row holds its column texts as
// shown, caption first. Columns are joined by " || ".
std::wstring ExtendString(const std::wstring& s, int32_t n);
// Blanks and control characters removed at both ends.
std::wstring TrimText(const std::wstring& s);
// Module rows: several are padded (caption and path) and each ends with a
// line end; a single one is neither padded nor ended, and leaves out an
// empty path.
std::wstring ModuleRowsText(const std::vector<std::vector<std::wstring>>& rows);
// Hook rows: the trimmed caption and columns 1 to 3 padded, every row ended.
std::wstring HookRowsText(const std::vector<std::vector<std::wstring>>& rows);
// The save dialog's pattern for a module: "*" and the name's extension.
std::wstring DumpPattern(const std::wstring& moduleName);
