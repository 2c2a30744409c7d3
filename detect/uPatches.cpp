#include "uPatches.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "Varnholde.h"
#include "gClasses.h"
#include "uDisasm.h"
#include "uLog.h"
#include "uScanImage.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"
#include "uTRelocList.h"

namespace {

// A module whose inline patches add up to more than this is probably packed.
constexpr int32_t kPackedLimit = 4096;
// How far before a run the instruction walk starts.
constexpr uint32_t kWalkBack = 80;

int DefaultQuestion(const std::wstring& text, const std::wstring& caption, UINT type) {
    return MessageBoxW(nullptr, text.c_str(), caption.c_str(), type);
}
std::atomic<TPackedQuestion> gQuestion{DefaultQuestion};

int64_t Local(const void* p) { return int64_t(reinterpret_cast<uintptr_t>(p)); }
uintptr_t EndOf(const TImageSpan& s) { return s.Base ? reinterpret_cast<uintptr_t>(s.Base) + uintptr_t(s.Size) : 0; }
uint64_t Left(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A field of the file image's NT headers.
template <class T>
bool ReadNt(const TModule& m, uint64_t off, T& out) {
    if (!m.INH32 && !m.INH64) return false;
    return DiscSpan(m).Read(DiscNtOffset(m) + off, out);
}

uint32_t SizeOfImage(const TModule& m) {
    DWORD v = 0;
    const uint64_t off = 4 + sizeof(IMAGE_FILE_HEADER) + (m.INH64 ? offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage)
                                                                   : offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage));
    return ReadNt(m, off, v) ? v : 0;
}

// Whether bytes of this process can be written, by their pages' protection;
// remembers the last region asked about.
class TWriteProbe {
public:
    bool Writable(const void* p, size_t n) {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const uintptr_t end = a + n;
        while (a < end) {
            if (!(FValid && a >= FBase && a < FEnd)) {
                MEMORY_BASIC_INFORMATION mbi;
                if (!VirtualQuery(reinterpret_cast<const void*>(a), &mbi, sizeof(mbi))) return false;
                FBase = reinterpret_cast<uintptr_t>(mbi.BaseAddress);
                FEnd = FBase + mbi.RegionSize;
                const DWORD prot = mbi.Protect & 0xFF;
                FWritable = mbi.State == MEM_COMMIT && !(mbi.Protect & PAGE_GUARD) &&
                            (prot == PAGE_READWRITE || prot == PAGE_WRITECOPY || prot == PAGE_EXECUTE_READWRITE ||
                             prot == PAGE_EXECUTE_WRITECOPY);
                FValid = true;
            }
            if (!FWritable) return false;
            a = FEnd;
        }
        return true;
    }

private:
    bool FValid = false, FWritable = false;
    uintptr_t FBase = 0, FEnd = 0;
};

// The relocation walk of both image kinds: T is the width of a site.
template <class T>
bool Rebase(TModule* aMod, uint64_t origBase, int64_t target, uint16_t siteType) {
    IMAGE_DATA_DIRECTORY dir;
    if (!DiscDirectory(*aMod, IMAGE_DIRECTORY_ENTRY_BASERELOC, dir)) return false;
    const TImageSpan disc = DiscSpan(*aMod);
    const uint64_t imageSize = SizeOfImage(*aMod);
    const uint64_t delta = uint64_t(target) - origBase;
    TWriteProbe probe;

    uint64_t pos = dir.VirtualAddress;
    const uint64_t end = pos + dir.Size;
    while (end - pos >= sizeof(IMAGE_BASE_RELOCATION) && pos < end) {
        IMAGE_BASE_RELOCATION blk;
        if (!disc.Read(pos, blk) || blk.VirtualAddress == 0 || blk.SizeOfBlock < sizeof(blk)) break;
        const uint64_t blockBytes = std::min<uint64_t>(blk.SizeOfBlock, end - pos);
        const uint64_t entries = (blockBytes - sizeof(blk)) / 2;
        for (uint64_t i = 0; i < entries; ++i) {
            uint16_t e;
            if (!disc.Read(pos + sizeof(blk) + 2 * i, e) || (e >> 12) != siteType) continue;
            const uint64_t rva = uint64_t(blk.VirtualAddress) + (e & 0xFFF);
            if (rva + sizeof(T) > imageSize) continue;
            TReloc r;
            r.RelocStartRVA = int64_t(rva);
            r.RelocStartVA = target + int64_t(rva);
            aMod->Relocs->Add(r);
            // The file image is ours to change (the driver made its sections
            // writable); a site on a page that is not stays as it is.
            auto* site = const_cast<uint8_t*>(disc.Ptr(rva, sizeof(T)));
            if (site && probe.Writable(site, sizeof(T))) {
                T v;
                std::memcpy(&v, site, sizeof(T));
                v = T(v + T(delta));
                std::memcpy(site, &v, sizeof(T));
            }
        }
        pos += sizeof(blk) + 2 * entries;
    }
    return true;
}

std::wstring ByteText(const uint8_t* p, int32_t n) {
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring s;
    s.reserve(size_t(n) * 3);
    for (int32_t i = 0; i < n; ++i) {
        s += hex[p[i] >> 4];
        s += hex[p[i] & 0xF];
        s += L' ';
    }
    return s;
}

// The name of where a pointer leads.
std::string TargetName(TProcess* aProc, int64_t addr) {
    TModule* bMod = aProc->ModList->GetModuleByPointer(addr);
    if (bMod)
        return aProc->GetSymbolForAddressInternal(addr - bMod->ModuleBase + Local(bMod->pDisc), addr, true, aProc->b64,
                                                  false);
    return aProc->GetSymbolForAddress(addr, true, aProc->b64, false);
}

std::wstring BranchText(TProcess* aProc, const THook& h, const std::string& name) {
    return Format(aProc->b64 ? L"0x%.16x => [0x%.16x] :: %s" : L"0x%.8x => [0x%.8x] :: %s",
                  GA(uint64_t(h.dwVAStart), uint64_t(h.dwVAEnd), name));
}

int32_t Decode(TDISASM& d, const uint8_t* p, uintptr_t end, uint64_t va, bool b64, uint32_t limit = 0) {
    d.EIP = reinterpret_cast<uintptr_t>(p);
    d.EndOfBlock = end;
    d.VirtualAddr = va;
    d.SecurityBlock = limit;
    d.Archi = b64 ? 64 : 0;
    d.Options = 0;
    return Disasm(d);
}

// A decode's length as a step: bytes that form no instruction count as one.
uint32_t Step(int32_t r) { return r <= 0 || r > 15 ? 1u : uint32_t(r); }

// The last instruction boundary at or before towalk bytes from p.
uint32_t WalkTo(const uint8_t* p, uintptr_t end, uint64_t va, uint32_t towalk, bool b64) {
    uint32_t len = 0, last = 0;
    while (len < towalk) {
        TDISASM d;
        last = Step(Decode(d, p + len, end, va + len, b64));
        len += last;
    }
    if (len > towalk) len -= last;
    return len;
}

// Region test of the readable span: writable for us, or one of the
// protections that can be read as they are.
bool AcceptRegion(const MEMORY_BASIC_INFORMATION& mbi) {
    DWORD old;
    if (VirtualProtect(mbi.BaseAddress, mbi.RegionSize, PAGE_EXECUTE_READWRITE, &old)) return true;
    return mbi.Protect == PAGE_EXECUTE_READWRITE || mbi.Protect == PAGE_EXECUTE_READ || mbi.Protect == PAGE_READONLY;
}

uint32_t ReadableSpan(const uint8_t* p, uint32_t size) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(p, &mbi, sizeof(mbi)) || !AcceptRegion(mbi)) return 0;
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    uint64_t span = regionEnd - reinterpret_cast<uintptr_t>(p);
    while (span < size) {
        if (!VirtualQuery(reinterpret_cast<const void*>(regionEnd), &mbi, sizeof(mbi)) || !AcceptRegion(mbi)) break;
        span += mbi.RegionSize;
        regionEnd += mbi.RegionSize;
    }
    return uint32_t(std::min<uint64_t>(size, span));
}

__attribute__((target("sse2"))) bool Equal16(const uint8_t* mem, const uint8_t* discAligned) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mem));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(discAligned));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF;
}

// One chunk's comparison and the reports of its runs.
class TChunkScan {
public:
    TChunkScan(TProcess* p, TModule* m, TCoreScanThread* t, const uint8_t* mem, const uint8_t* disc, uint32_t off)
        : aProc(p), aMod(m), aThread(t), pMem(mem), pDisc(disc), OffSection(off) {}

    // False when the comparison of the chunk has to end (the user declined
    // to go on).
    bool Byte(uint32_t i, bool body) {
        if (pDisc[i] != pMem[i]) {
            if (!open) {
                open = true;
                startMod = i;
                ct = 1;
            } else {
                ++ct;
            }
            return true;
        }
        return Close(body);
    }
    bool Close(bool body) {
        if (!open) return true;
        open = false;
        return Report(body);
    }
    bool Open() const { return open; }

private:
    bool Report(bool body);
    void ReportReloc(const TReloc& site, int64_t VA);
    bool AskPacked();

    TProcess* aProc;
    TModule* aMod;
    TCoreScanThread* aThread;
    const uint8_t* pMem;
    const uint8_t* pDisc;
    uint32_t OffSection;
    bool open = false;
    uint32_t startMod = 0;
    int32_t ct = 0;
};

void TChunkScan::ReportReloc(const TReloc& site, int64_t VA) {
    auto h = std::make_unique<THook>();
    h->dwVAStart = site.RelocStartVA;
    h->dwSize = uint32_t(ct);
    const uint64_t rva = uint64_t(site.RelocStartRVA);
    bool ok;
    if (aMod->INH64) {
        uint64_t o = 0, n = 0;
        ok = DiscSpan(*aMod).Read(rva, o) && MemSpan(*aMod).Read(rva, n);
        h->Original = int64_t(o);
        h->dwVAEnd = int64_t(n);
    } else {
        uint32_t o = 0, n = 0;
        ok = DiscSpan(*aMod).Read(rva, o) && MemSpan(*aMod).Read(rva, n);
        h->Original = int64_t(o);
        h->dwVAEnd = int64_t(n);
    }
    if (!ok) h->Original = h->dwVAEnd = 0;
    if (h->Original == 0) return;
    h->sHookedObj = WideText(aProc->GetSymbolForAddressInternal(Local(pDisc + startMod), VA, false, false, aProc->b64));
    const bool local = aMod->ModuleBase <= h->dwVAEnd && h->dwVAEnd <= aMod->ModuleBase + aMod->ModuleSize;
    h->_Type = local ? htRelocLocal : htRelocIntermodular;
    const std::string name = TargetName(aProc, h->dwVAEnd);
    h->sredInfo = Format(aMod->INH64 ? L"0x%.16x => [0x%.16x] :: %s" : L"0x%.8x => [0x%.8x] :: %s",
                         GA(uint64_t(h->Original), uint64_t(h->dwVAEnd), name));
    aProc->HookList->Add(h.release());
}

bool TChunkScan::AskPacked() {
    const int r = gQuestion.load()(
        Format(L"%s seems to be packed. A scan returned over 4 KB of patches so far. Continue scanning (can take up a "
               L"long time)?",
               GA(aMod->ModuleName)),
        L"Warning", MB_YESNO | MB_ICONINFORMATION);
    if (r == IDNO) {
        aMod->ipIgnore = true;
        return false;
    }
    aMod->ipSet = true;
    if (r != IDYES)
        QFLog(aThread, 1, L"%s seems to be packed; the question could not be shown, so the scan goes on.",
              GA(LogText(aMod->ModuleName)));
    return true;
}

bool TChunkScan::Report(bool body) {
    const int64_t VA = aMod->ModuleBase + int64_t(OffSection) + int64_t(startMod);
    if (const auto site = aMod->Relocs ? aMod->Relocs->GetRelocByVA(VA) : std::nullopt) {
        ReportReloc(*site, VA);
        return true;
    }
    if (body && aMod->ipCount > kPackedLimit && !aMod->ipIgnore && !aMod->ipSet && !AskPacked()) return false;

    auto h = std::make_unique<THook>();
    h->sNewInstr = ByteText(pMem + startMod, ct);
    h->sOrgInstr = ByteText(pDisc + startMod, ct);
    h->dwSize = uint32_t(ct);
    h->_Type = htMemory;
    h->sPatchType = Format(L"Custom Patch [%d Bytes]", GA(ct));
    const uint32_t towalk = std::min(startMod, kWalkBack);
    h->dwVAStart = VA - towalk;
    WalkHit(aProc, aMod, *h, aThread, pDisc + startMod - towalk, pMem + startMod - towalk, towalk, aProc->b64);
    h->sHookedObj = WideText(aProc->GetSymbolForAddressInternal(h->dwVAStart - aMod->ModuleBase + Local(aMod->pDisc),
                                                             h->dwVAStart, false, false, aProc->b64));
    if (h->sredInfo.empty()) h->sredInfo = Format(aMod->INH64 ? L"[0x%.16x]" : L"[0x%.8x]", GA(uint64_t(h->dwVAStart)));
    if (body) aMod->ipCount += ct;
    aProc->HookList->Add(h.release());
    return true;
}

}  // namespace

void SetPackedQuestion(TPackedQuestion fn) { gQuestion = fn ? fn : DefaultQuestion; }

bool ChangeRelocOld(TModule* aMod, uint32_t POrigBase, int64_t PBaseTarget) {
    return Rebase<uint32_t>(aMod, POrigBase, PBaseTarget, IMAGE_REL_BASED_HIGHLOW);
}

bool ChangeRelocOldx64(TModule* aMod, uint64_t POrigBase, int64_t PBaseTarget) {
    return Rebase<uint64_t>(aMod, POrigBase, PBaseTarget, IMAGE_REL_BASED_DIR64);
}

void SelectSort(TDirList& d) {
    for (int32_t i = 0; i < d.num; ++i) {
        int32_t min = i;
        for (int32_t j = i + 1; j < d.num; ++j)
            if (d.iListVA[j] < d.iListVA[min]) min = j;
        std::swap(d.iListVA[i], d.iListVA[min]);
        std::swap(d.iListSize[i], d.iListSize[min]);
    }
}

TDirList SortDirectoryEntries(const TModule& aMod) {
    TDirList d;
    for (uint32_t i = 0; i < 16; ++i) {
        IMAGE_DATA_DIRECTORY e;
        if (i == IMAGE_DIRECTORY_ENTRY_SECURITY || !DiscDirectory(aMod, i, e) || e.Size == 0) continue;
        d.iListVA[d.num] = e.VirtualAddress;
        d.iListSize[d.num] = e.Size;
        ++d.num;
    }
    SelectSort(d);
    return d;
}

TChunkList MakeChunks(uint32_t currentRVA, uint32_t curSize, const TDirList& dirs) {
    TChunkList c;
    uint64_t pos = currentRVA;
    const uint64_t end = pos + curSize;
    auto add = [&](uint64_t from, uint64_t to) {
        if (to <= from) return;
        c.ChunkedListVA.push_back(uint32_t(from));
        c.ChunkedListSize.push_back(uint32_t(to - from));
        ++c.iC;
    };
    for (int32_t k = 0; k < dirs.num && pos < end; ++k) {
        const uint64_t a = dirs.iListVA[k];
        const uint64_t e = a + dirs.iListSize[k];
        if (a > pos) {
            add(pos, std::min(a, end));
            pos = std::min(a, end);
        }
        if (e > pos) pos = std::min(e, end);
    }
    add(pos, end);
    return c;
}

uint32_t SectionExtent(const TModule& aMod, const IMAGE_SECTION_HEADER& sec) {
    const uint64_t va = sec.VirtualAddress;
    uint64_t n = SectionSize(sec);
    n = std::min(n, Left(SizeOfImage(aMod), va));
    n = std::min(n, Left(MemSpan(aMod).Size, va));
    n = std::min(n, Left(DiscSpan(aMod).Size, va));
    return uint32_t(n);
}

void GetPatches(TProcess* aProc, TModule* aMod, TCoreScanThread* aThread) {
    if (!aMod->ValidPE || !aMod->pMem || !aMod->pDisc || !aMod->IDH || !aMod->SEC) return;
    delete aMod->Relocs;
    aMod->Relocs = new TRelocList;
    // The sites serve this module's pass only; a huge table must not hold
    // its memory while the other modules are scanned.
    struct TFreeRelocs {
        TModule* m;
        ~TFreeRelocs() {
            delete m->Relocs;
            m->Relocs = nullptr;
        }
    } freeRelocs{aMod};

    const TImageSpan disc = DiscSpan(*aMod);
    const uint64_t optOff = 4 + sizeof(IMAGE_FILE_HEADER);
    if (aMod->INH64) {
        uint64_t imageBase = 0;
        if (ReadNt(*aMod, optOff + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase), imageBase))
            ChangeRelocOldx64(aMod, imageBase, aMod->ModuleBase);
    } else {
        uint32_t imageBase = 0;
        if (ReadNt(*aMod, optOff + offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase), imageBase))
            ChangeRelocOld(aMod, imageBase, aMod->ModuleBase);
    }
    const TDirList dirs = SortDirectoryEntries(*aMod);

    WORD count = 0;
    uint64_t secOff = 0;
    if (!ReadNt(*aMod, 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections), count) || !disc.OffsetOf(aMod->SEC, secOff))
        return;
    const TImageSpan mem = MemSpan(*aMod);
    WORD visited = 0;
    for (; visited < count; ++visited) {
        IMAGE_SECTION_HEADER sec;
        if (!disc.Read(secOff + uint64_t(visited) * sizeof(sec), sec)) break;
        if (!(sec.Characteristics & IMAGE_SCN_CNT_CODE)) continue;
        if ((sec.Characteristics & IMAGE_SCN_MEM_WRITE) && !g_ScanWritable) continue;
        const TChunkList chunks = MakeChunks(sec.VirtualAddress, SectionExtent(*aMod, sec), dirs);
        for (int32_t k = 0; k < chunks.iC; ++k) {
            const uint32_t S = chunks.ChunkedListVA[size_t(k)], L = chunks.ChunkedListSize[size_t(k)];
            const uint8_t* m = mem.Ptr(S, L);
            const uint8_t* d = disc.Ptr(S, L);
            if (m && d) CompareReportChunk(aProc, aMod, aThread, m, d, S, L);
        }
    }
    if (visited < count) QFLog(aThread, 1, L"[uPatches]::GetPatches() did not end correctly.", {});
}

void CompareReportChunk(TProcess* aProc, TModule* aMod, TCoreScanThread* aThread, const uint8_t* pMem,
                        const uint8_t* pDisc, uint32_t OffSection, uint32_t Size) {
    if (aMod->ipIgnore) return;
    // Both images bound the chunk, whatever the caller asked for.
    uint64_t discOff = 0, memOff = 0;
    const TImageSpan disc = DiscSpan(*aMod), mem = MemSpan(*aMod);
    if (!disc.OffsetOf(pDisc, discOff) || !mem.OffsetOf(pMem, memOff)) return;
    Size = uint32_t(std::min<uint64_t>({Size, disc.Size - discOff, mem.Size - memOff}));
    if (Size == 0) return;
    Size = ReadableSpan(pDisc, Size);

    TChunkScan scan(aProc, aMod, aThread, pMem, pDisc, OffSection);
    const uint32_t head = std::min<uint32_t>((16 - uint32_t(reinterpret_cast<uintptr_t>(pDisc) % 16)) % 16, Size);
    uint32_t i = 0;
    for (; i < head; ++i)
        if (!scan.Byte(i, false)) return;
    try {
        for (; Size - i >= 16; i += 16) {
            if (!scan.Open() && Equal16(pMem + i, pDisc + i)) continue;
            for (uint32_t j = 0; j < 16; ++j)
                if (!scan.Byte(i + j, true)) return;
        }
        for (; i < Size; ++i)
            if (!scan.Byte(i, false)) return;
        // A run that reaches the chunk's last byte is a change all the same.
        scan.Close(false);
    } catch (const std::exception& e) {
        QFLog(aThread, 1, L"[uPatchScanner] %s while scanning \"%s\"",
              GA(std::string(e.what()), LogText(aMod->ModuleName)));
    }
}

void FillOrgPatchInstruction(const TModule& aMod, THook& aHook, const uint8_t* pDisc, const uint8_t* pMem, bool b64) {
    const uintptr_t memEnd = EndOf(MemSpan(aMod)), discEnd = EndOf(DiscSpan(aMod));
    const uintptr_t at = reinterpret_cast<uintptr_t>(pMem);
    const uint32_t k = at < memEnd ? uint32_t(std::min<uintptr_t>(16, memEnd - at)) : 0;
    TDISASM d;
    Decode(d, pMem, memEnd, uint64_t(aHook.dwVAStart), b64, k);
    aHook.sNewInstr = WideText(d.CompleteInstr);
    Decode(d, pDisc, discEnd, uint64_t(aHook.dwVAStart), b64, k);
    aHook.sOrgInstr = WideText(d.CompleteInstr);
}

void WalkHit(TProcess* aProc, TModule* aMod, THook& aHook, TCoreScanThread* aThread, const uint8_t* pDisc,
             const uint8_t* pMem, uint32_t towalk, bool b64) {
    const uintptr_t memEnd = EndOf(MemSpan(*aMod)), discEnd = EndOf(DiscSpan(*aMod));
    const uint32_t len1 = WalkTo(pMem, memEnd, uint64_t(aHook.dwVAStart), towalk, b64);
    const uint32_t len = WalkTo(pDisc, discEnd, uint64_t(aHook.dwVAStart), towalk, b64);
    aHook.dwVAStart += len1;
    if (len != len1) return;

    // The changed instruction, decoded at its local address so that a direct
    // branch's target is local too.
    const uint8_t* at = pMem + len;
    TDISASM d;
    uint32_t n = Step(Decode(d, at, memEnd, uint64_t(Local(at)), b64));
    if (n > aHook.dwSize) aHook.dwSize = n;
    const std::wstring more = aHook.dwSize > n ? L"+ MORE " : L"";

    if (d.Instruction.Opcode == 0xCC) {
        aHook.sPatchType = L"Inline - INT 3 ";
        FillOrgPatchInstruction(*aMod, aHook, pDisc + len, at, b64);
        return;
    }
    if (d.Instruction.Opcode == 0x68) {
        aHook.dwVAEnd = d.Instruction.Immediat;
        const uint8_t* next = at + n;
        TDISASM d2;
        const uint32_t n2 = Step(Decode(d2, next, memEnd, uint64_t(Local(next)), b64));
        if (d2.Instruction.Opcode == 0xC3) {
            aHook.sPatchType = Format(aHook.dwSize > 6 ? L"Inline - PushRet + MORE [%d Bytes]" : L"Inline - PushRet [%d Bytes]",
                                      GA(aHook.dwSize));
            FillOrgPatchInstruction(*aMod, aHook, pDisc + len, at, b64);
            aHook.sredInfo = BranchText(aProc, aHook, TargetName(aProc, aHook.dwVAEnd));
            return;
        }
        // Classified by the instruction after the push.
        aHook.dwVAEnd = 0;
        d = d2;
        at = next;
        n = n2;
    }
    if (d.Instruction.BranchType == 0 || d.Instruction.BranchType == RetType) {
        if (!b64) FillOrgPatchInstruction(*aMod, aHook, pDisc + len, pMem + len, b64);
        return;
    }

    // Where the branch leads: a direct target, or the slot of an indirect
    // one. A target that depends on a register is not known here.
    const uintptr_t memBase = reinterpret_cast<uintptr_t>(aMod->pMem);
    const bool viaSlot = (d.Argument1.ArgType >> 16) == 0x4000;
    bool known = true;
    if (viaSlot) {
        const auto& m = d.Argument1.Memory;
        if (m.IndexRegister != RegNone || m.BaseRegister == RegOther)
            known = false;
        else if (m.BaseRegister == RegRIP)
            aHook.dwVAEnd = int64_t(uint64_t(Local(at)) + n + uint64_t(m.Displacement) - memBase) + aMod->ModuleBase;
        else
            aHook.dwVAEnd = b64 ? m.Displacement : int64_t(uint32_t(m.Displacement));
    } else if (d.Instruction.AddrValue != 0) {
        aHook.dwVAEnd = int64_t(d.Instruction.AddrValue - memBase) + aMod->ModuleBase;
        // A 32-bit target's branches wrap at 4 GB.
        if (!b64) aHook.dwVAEnd = int64_t(uint32_t(aHook.dwVAEnd));
    } else {
        known = false;
    }
    aHook.sPatchType = Format(d.Instruction.Opcode == 0xE9 ? L"Inline - Detour %s[%d Bytes]" : L"Inline - Relative %s[%d Bytes]",
                              GA(more, aHook.dwSize));
    FillOrgPatchInstruction(*aMod, aHook, pDisc + len, pMem + len, b64);
    if (!known) {
        aHook.dwVAEnd = 0;
        return;
    }
    if (viaSlot) {
        // Follow the pointer: from the memory copy when the slot lies in it,
        // else from the target when the slot lies in a listed module.
        const int64_t slot = aHook.dwVAEnd;
        const uint32_t width = b64 ? 8 : 4;
        const uint64_t slotOff = uint64_t(slot - aMod->ModuleBase);
        if (slot >= aMod->ModuleBase && MemSpan(*aMod).InRange(slotOff, width)) {
            uint64_t v = 0;
            std::memcpy(&v, MemSpan(*aMod).Ptr(slotOff, width), width);
            aHook.dwVAEnd = int64_t(v);
        } else if (aProc->ModList->GetModuleByPointer(slot)) {
            if (b64) {
                void* buf = nullptr;
                QueryMemoryRead(aProc->PID, slot, 8, buf, aThread);
                if (buf) {
                    std::memcpy(&aHook.dwVAEnd, buf, 8);
                    VirtualFree(buf, 0, MEM_RELEASE);
                } else {
                    aHook.dwVAEnd = -1;
                }
            } else {
                aHook.dwVAEnd = int64_t(aProc->ReadDWORD(uint32_t(slot)));
            }
        }
    }
    aHook.sredInfo = BranchText(aProc, aHook, TargetName(aProc, aHook.dwVAEnd));
}
