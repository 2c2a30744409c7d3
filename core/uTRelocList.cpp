#include "uTRelocList.h"

#include <algorithm>
#include <stdexcept>

int32_t TRelocList::Add(const TReloc& AObject) {
    if (AObject.RelocStartRVA < 0 || AObject.RelocStartRVA > int64_t(UINT32_MAX))
        throw std::out_of_range("Relocation site outside the image");
    const int64_t base = int64_t(uint64_t(AObject.RelocStartVA) - uint64_t(AObject.RelocStartRVA));
    if (!FHaveBase) {
        FBase = base;
        FHaveBase = true;
    } else if (base != FBase) {
        throw std::invalid_argument("Relocation site of another module base");
    }
    const int32_t index = int32_t(FAdds++);
    const uint32_t rva = uint32_t(AObject.RelocStartRVA);
    const size_t word = rva / 64;
    const uint64_t bit = uint64_t(1) << (rva % 64);
    if (word >= FSeen.size()) FSeen.resize(word + 1);
    if (FSeen[word] & bit) return index;
    FSeen[word] |= bit;
    if (!FSites.empty() && FSites.back().RVA > rva) FSorted = false;
    FSites.push_back({rva, uint32_t(FSites.size())});
    return index;
}

void TRelocList::Sort() const {
    if (FSorted) return;
    std::sort(FSites.begin(), FSites.end(), [](const TSite& a, const TSite& b) { return a.RVA < b.RVA; });
    FSorted = true;
}

TReloc TRelocList::At(const TSite& s) const {
    TReloc r;
    r.RelocStartRVA = int64_t(s.RVA);
    r.RelocStartVA = int64_t(uint64_t(FBase) + s.RVA);
    return r;
}

int32_t TRelocList::Count() const { return int32_t(FSites.size()); }

TReloc TRelocList::GetItem(int32_t Index) const {
    if (Index < 0 || size_t(Index) >= FSites.size()) throw std::out_of_range("List index out of bounds");
    Sort();
    return At(FSites[size_t(Index)]);
}

std::optional<TReloc> TRelocList::GetRelocByVA(int64_t VA) const {
    if (FSites.empty()) return std::nullopt;
    Sort();
    // Sites starting at VA - 2, VA - 1 or VA (full 64-bit addresses); of
    // those the one listed first wins.
    const TSite* best = nullptr;
    for (int64_t d = 2; d >= 0; --d) {
        if (VA < INT64_MIN + d) continue;
        const uint64_t rva = uint64_t(VA - d) - uint64_t(FBase);
        if (rva > UINT32_MAX) continue;
        auto it = std::lower_bound(FSites.begin(), FSites.end(), uint32_t(rva),
                                   [](const TSite& s, uint32_t v) { return s.RVA < v; });
        if (it != FSites.end() && it->RVA == rva && (!best || it->Order < best->Order)) best = &*it;
    }
    if (!best) return std::nullopt;
    return At(*best);
}

void TRelocList::Clear() {
    std::vector<uint64_t>().swap(FSeen);
    std::vector<TSite>().swap(FSites);
    FSorted = true;
    FHaveBase = false;
    FBase = 0;
    FAdds = 0;
}

size_t TRelocList::HeldBytes() const {
    return FSeen.capacity() * sizeof(uint64_t) + FSites.capacity() * sizeof(TSite);
}
