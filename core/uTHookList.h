// Findings of a scan and the owning list that applies the duplicate rule and
// the user's hook options.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TProcess;
class TModule;

enum THookType : uint8_t {
    htMemory = 0,
    htRelocLocal = 1,
    htRelocIntermodular = 2,
    htEATLocal = 3,
    htIATHomonymous = 4,
    htEATIntermodular = 5,
    htIATLocal = 6,
    htIATIntermodular = 7,
    htHWBP = 8,
};

// One finding; a detector fills the fields it reports.
class THook {
public:
    TProcess* OwnerProcess = nullptr;
    TModule* OwnerModule = nullptr;
    THookType _Type = htMemory;
    std::wstring sHookedObj;
    std::wstring sredInfo;
    std::wstring sOrgInstr;
    std::wstring sNewInstr;
    std::wstring sPatchType;
    int64_t dwVAStart = 0;
    uint32_t dwSize = 0;
    int64_t Original = 0;
    int64_t dwVAEnd = 0;
    int64_t dwOrgSize = 0;
};

// The one append lock of the scan: each Add holds it for the whole call.
std::mutex& HookAppendLock();

class THookList {
public:
    THookList() = default;
    THookList(const THookList&) = delete;
    THookList& operator=(const THookList&) = delete;

    // Takes ownership in every case. Returns the new index, or 0 when the
    // finding was dropped (and freed): a code-patch or relocation finding of
    // the same kind as the first finding at its address, a kind the options
    // switch off, or a code patch longer than g_iPatchLen. So 0 does not tell
    // a drop from a first finding; compare Count() when that matters.
    int32_t Add(THook* AObject);
    THook* GetItem(int32_t Index) const;
    THook* operator[](int32_t Index) const { return GetItem(Index); }
    int32_t Count() const { return int32_t(FItems.size()); }
    // The first finding in list order at VA, or nullptr.
    THook* GetHookByVA(int64_t VA) const;
    void Clear();

private:
    std::vector<std::unique_ptr<THook>> FItems;
    std::unordered_map<int64_t, int32_t> FFirstByVA;  // index of the first finding per address
};
