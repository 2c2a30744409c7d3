// Export- and import-table hooks: each slot of a module's export address
// table and each entry of its import address tables, as the target holds
// them, against what the module's file and the modules it imports from say.
#pragma once

#include <cstddef>
#include <cstdint>

class TProcess;
class TModule;
class TCoreScanThread;

// One import descriptor, as the image holds it.
#pragma pack(push, 1)
struct TImportBlock {
    uint32_t dwCharacteristics;  // RVA of the original first thunk
    uint32_t dwTimeDateStamp;    // 0xFFFFFFFF: bound
    uint32_t dwForwarderChain;
    uint32_t dwName;
    uint32_t pFirstThunk;
};
#pragma pack(pop)
static_assert(sizeof(TImportBlock) == 20, "import descriptor size");
static_assert(offsetof(TImportBlock, dwName) == 12, "import descriptor name offset");
static_assert(offsetof(TImportBlock, pFirstThunk) == 16, "import descriptor thunk offset");

// Compares the export address table of the memory copy with the file image's
// and leaves nBase and OrdList on the module for the import pass.
void ScanEAT(TProcess* aProc, TModule* aModule, TCoreScanThread* aThread);
// pIb: the first import descriptor in the file image (pDisc + the import
// directory's RVA; pDisc itself when there is none); rpIB: the same RVA in
// the memory copy.
void ScanIAT(TProcess* aProc, TModule* aModule, const void* pIb, const void* rpIB, TCoreScanThread* aThread);

// Longest forwarder chain followed (A forwards to B, B to C, ...).
constexpr int kMaxForwarderSteps = 16;
