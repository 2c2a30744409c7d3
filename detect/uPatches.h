// Inline patches and relocation hooks: the code sections of a module's file
// image, rebased to where the target holds the module, against its memory
// copy.
//
// Everything reads the two images through their bounded spans (DiscSpan,
// MemSpan), so the routines below also run on two plain byte buffers: a
// TModule with IDH/pDisc, DiscSize, pMem, MemSize, header pointers and
// ModuleBase set by hand needs no live target.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class TProcess;
class TModule;
class TCoreScanThread;
class THook;

// Scans one module (ValidPE with both images; others are passed over). Its
// relocation sites live for this call only: aMod->Relocs is freed on return.
void GetPatches(TProcess* aProc, TModule* aMod, TCoreScanThread* aThread);

// The listed data directories of one image, ascending by address.
struct TDirList {
    int32_t num = 0;
    uint32_t iListVA[16] = {};
    uint32_t iListSize[16] = {};
};

// The chunks of one section: compared ranges, relative to the image base.
struct TChunkList {
    std::vector<uint32_t> ChunkedListVA;
    std::vector<uint32_t> ChunkedListSize;
    int32_t iC = 0;
};

// Applies the image's base relocations to the file image (from POrigBase to
// PBaseTarget) and records each site in aMod->Relocs: PE32 (type 3, 32-bit
// fields) and PE32+ (type 10, 64-bit fields). A site listed again is rebased
// again, as the loader does, and recorded once. False when the image has no
// relocation directory.
bool ChangeRelocOld(TModule* aMod, uint32_t POrigBase, int64_t PBaseTarget);
bool ChangeRelocOldx64(TModule* aMod, uint64_t POrigBase, int64_t PBaseTarget);

// The non-empty data directories of the file image, sorted; the certificate
// table is a file offset, not part of the image, and is never listed.
TDirList SortDirectoryEntries(const TModule& aMod);
void SelectSort(TDirList& d);

// Cuts [currentRVA, currentRVA + curSize) into the ranges that no listed
// directory covers.
TChunkList MakeChunks(uint32_t currentRVA, uint32_t curSize, const TDirList& dirs);

// The bytes of a code section that are compared: the smallest of its raw
// size, its virtual size and what the image, the view and the memory copy
// hold from its address on.
uint32_t SectionExtent(const TModule& aMod, const IMAGE_SECTION_HEADER& sec);

// Compares Size bytes of the memory copy at pMem with the file image at pDisc
// (OffSection: the chunk's start relative to the image base) and reports
// every run of differing bytes.
void CompareReportChunk(TProcess* aProc, TModule* aMod, TCoreScanThread* aThread, const uint8_t* pMem,
                        const uint8_t* pDisc, uint32_t OffSection, uint32_t Size);

// Aligns an inline patch to the instruction it changes and classifies it.
void WalkHit(TProcess* aProc, TModule* aMod, THook& aHook, TCoreScanThread* aThread, const uint8_t* pDisc,
             const uint8_t* pMem, uint32_t towalk, bool b64);

// The instruction texts of the finding's first instruction in the file image
// (sOrgInstr) and in memory (sNewInstr).
void FillOrgPatchInstruction(const TModule& aMod, THook& aHook, const uint8_t* pDisc, const uint8_t* pMem,
                             bool b64);

// How the packed-module question is put (MessageBoxW by default; nullptr
// restores it). Returns IDYES, IDNO, or anything else when no box could be
// shown.
using TPackedQuestion = int (*)(const std::wstring& text, const std::wstring& caption, UINT type);
void SetPackedQuestion(TPackedQuestion fn);
