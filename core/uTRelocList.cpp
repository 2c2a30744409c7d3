#include "uTRelocList.h"

#include <algorithm>
#include <stdexcept>

int32_t TRelocList::Add(TReloc* AObject) {
    FItems.emplace_back(AObject);
    FSortedValid = false;
    return int32_t(FItems.size() - 1);
}

TReloc* TRelocList::GetItem(int32_t Index) const {
    if (Index < 0 || size_t(Index) >= FItems.size()) throw std::out_of_range("List index out of bounds");
    return FItems[size_t(Index)].get();
}

TReloc* TRelocList::GetRelocByVA(int64_t VA) const {
    if (!FSortedValid) {
        FSorted.clear();
        FSorted.reserve(FItems.size());
        for (size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i]) FSorted.emplace_back(FItems[i]->RelocStartVA, int32_t(i));
        std::sort(FSorted.begin(), FSorted.end());
        FSortedValid = true;
    }
    // Sites starting in [VA - 2, VA]; of those the one listed first wins.
    const int64_t lo = VA < INT64_MIN + 2 ? INT64_MIN : VA - 2;
    auto it = std::lower_bound(FSorted.begin(), FSorted.end(), std::make_pair(lo, INT32_MIN));
    int32_t best = -1;
    for (; it != FSorted.end() && it->first <= VA; ++it)
        if (best < 0 || it->second < best) best = it->second;
    return best < 0 ? nullptr : FItems[size_t(best)].get();
}

void TRelocList::Clear() {
    FItems.clear();
    FSorted.clear();
    FSortedValid = true;
}
