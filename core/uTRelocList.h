// Relocation sites of a module's file image, for telling relocation hooks
// from inline patches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class TModule;

// One site as the list hands it out.
class TReloc {
public:
    TModule* OwnerModule = nullptr;  // reserved
    int64_t RelocStartVA = 0;     // module base + RelocStartRVA
    int64_t RelocStartRVA = 0;
};

// A hostile relocation table can list the same few sites millions of times,
// so the list keeps one small record per distinct site (its RVA and where it
// was first listed) in one flat array, sorted by address for the look-ups.
// Every site of one list shares one module base.
class TRelocList {
public:
    TRelocList() = default;
    TRelocList(const TRelocList&) = delete;
    TRelocList& operator=(const TRelocList&) = delete;

    // Records a site (RelocStartRVA below 4 GB, RelocStartVA - RelocStartRVA
    // the same for every site); a site already recorded keeps its first
    // place. Returns the entry's index in the order of the Adds.
    int32_t Add(const TReloc& AObject);
    // Distinct sites, ascending by address.
    int32_t Count() const;
    TReloc GetItem(int32_t Index) const;
    // The first site in list order whose window [RelocStartVA,
    // RelocStartVA + 2] holds VA.
    std::optional<TReloc> GetRelocByVA(int64_t VA) const;
    void Clear();
    // Bytes held by the list, for the memory checks.
    size_t HeldBytes() const;

private:
    struct TSite {
        uint32_t RVA;
        uint32_t Order;  // index of the site's first Add
    };
    void Sort() const;
    TReloc At(const TSite& s) const;

    int64_t FBase = 0;
    bool FHaveBase = false;
    uint32_t FAdds = 0;
    // Sites already recorded, one bit per RVA up to the highest one seen.
    std::vector<uint64_t> FSeen;
    mutable std::vector<TSite> FSites;
    mutable bool FSorted = true;
};
