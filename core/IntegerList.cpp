#include "IntegerList.h"

#include "UIntList.h"

void TIntegerList::DoChange() {
    if (FOnChange) FOnChange(this);
}

void TIntegerList::Add(int32_t value) {
    FList.push_back(value);
    DoChange();
}

void TIntegerList::Delete(int32_t index) {
    if (index < 0 || index >= GetCount()) throw EListError("List index Error");
    FList.erase(FList.begin() + index);
    DoChange();
}

void TIntegerList::Clear() {
    if (FList.empty()) return;
    FList.clear();
    DoChange();
}

int32_t TIntegerList::IndexOf(int32_t value) const {
    for (int32_t i = GetCount() - 1; i >= 0; --i)
        if (FList[size_t(i)] == value) return i;
    return -1;
}

bool TIntegerList::ContainsMatch(const TIntegerList& other) const {
    for (int32_t o : other.FList)
        for (int32_t v : FList)
            if (o == v) return true;
    return false;
}

void TIntegerList::Copy(const TIntegerList& other) {
    if (&other == this) return;  // Clear would empty the source first
    Clear();
    for (int32_t v : other.FList) Add(v);
}

int32_t TIntegerList::GetItem(int32_t index) const {
    if (index < 0 || index >= GetCount()) throw EListError("List index Error");
    return FList[size_t(index)];
}
