// Relocation sites of a module's file image, for telling relocation hooks
// from inline patches.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class TModule;

class TReloc {
public:
    TModule* OwnerModule = nullptr;  // reserved
    int64_t RelocStartVA = 0;     // module base + RelocStartRVA
    int64_t RelocStartRVA = 0;
};

class TRelocList {
public:
    TRelocList() = default;
    TRelocList(const TRelocList&) = delete;
    TRelocList& operator=(const TRelocList&) = delete;

    // Takes ownership; returns the new index.
    int32_t Add(TReloc* AObject);
    TReloc* GetItem(int32_t Index) const;
    int32_t Count() const { return int32_t(FItems.size()); }
    // The first site in list order whose window [RelocStartVA,
    // RelocStartVA + 2] holds VA, or nullptr. Sites are indexed by their
    // RelocStartVA at the first look-up after an Add: set it before adding.
    TReloc* GetRelocByVA(int64_t VA) const;
    void Clear();

private:
    std::vector<std::unique_ptr<TReloc>> FItems;
    // (start, list index), sorted; rebuilt after appends.
    mutable std::vector<std::pair<int64_t, int32_t>> FSorted;
    mutable bool FSortedValid = true;
};
