#include "uTHookList.h"

#include "gClasses.h"

#include <stdexcept>

std::mutex& HookAppendLock() {
    // Never destroyed: a worker may still hold it while the program ends.
    static std::mutex* m = new std::mutex;
    return *m;
}

namespace {

bool IsDuplicateKind(THookType t) { return t == htMemory || t == htRelocLocal || t == htRelocIntermodular; }

}  // namespace

int32_t THookList::Add(THook* AObject) {
    std::unique_ptr<THook> hook(AObject);
    if (!hook) return 0;
    std::lock_guard<std::mutex> g(HookAppendLock());
    // Only the first finding at an address is compared.
    if (IsDuplicateKind(hook->_Type)) {
        auto it = FFirstByVA.find(hook->dwVAStart);
        if (it != FFirstByVA.end() && FItems[size_t(it->second)]->_Type == hook->_Type) return 0;
    }
    if (!g_FindRelocHooks && (hook->_Type == htRelocLocal || hook->_Type == htRelocIntermodular)) return 0;
    if (!g_FindPatches && hook->_Type == htMemory) return 0;
    if (hook->_Type == htMemory && int64_t(g_iPatchLen.load()) < int64_t(hook->dwSize)) return 0;
    const int32_t idx = int32_t(FItems.size());
    FFirstByVA.emplace(hook->dwVAStart, idx);
    FItems.push_back(std::move(hook));
    return idx;
}

THook* THookList::GetItem(int32_t Index) const {
    if (Index < 0 || size_t(Index) >= FItems.size()) throw std::out_of_range("List index out of bounds");
    return FItems[size_t(Index)].get();
}

THook* THookList::GetHookByVA(int64_t VA) const {
    auto it = FFirstByVA.find(VA);
    return it == FFirstByVA.end() ? nullptr : FItems[size_t(it->second)].get();
}

void THookList::Clear() {
    FFirstByVA.clear();
    FItems.clear();
}
