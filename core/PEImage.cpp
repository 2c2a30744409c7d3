#include "PEImage.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>

std::wstring PEHex(uint64_t v) {
    wchar_t buf[32];
    swprintf(buf, 32, L"0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

bool TPEImage::Fail(const std::wstring& text) {
    FValid = false;
    FError = text;
    return false;
}

bool TPEImage::Open(const void* base, uint64_t size) {
    *this = TPEImage();
    FBase = static_cast<const uint8_t*>(base);
    FSize = base ? size : 0;
    if (!FBase) return Fail(L"no image");
    return ParseHeaders();
}

bool TPEImage::OpenMappedView(const void* base, uint64_t maxSize) {
    *this = TPEImage();
    FBase = static_cast<const uint8_t*>(base);
    if (!FBase) return Fail(L"no image");
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(base, &mbi, sizeof(mbi)) != sizeof(mbi) || mbi.State != MEM_COMMIT)
        return Fail(L"no committed memory at the view base");
    void* const alloc = mbi.AllocationBase;
    // Walk the regions of this one allocation from the base on; the extent
    // ends at the first page that is not committed.
    uintptr_t cur = reinterpret_cast<uintptr_t>(base);
    uint64_t extent = 0;
    for (;;) {
        if (VirtualQuery(reinterpret_cast<void*>(cur), &mbi, sizeof(mbi)) != sizeof(mbi)) break;
        if (mbi.AllocationBase != alloc || mbi.State != MEM_COMMIT) break;
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (regionEnd <= cur) break;
        const uint64_t off = cur - reinterpret_cast<uintptr_t>(base);
        const uint64_t len = regionEnd - cur;
        // Execute-only pages are readable on x86 and x64 (the loader reads
        // tables from them), so only no-access and guard pages are skipped.
        const DWORD p = mbi.Protect;
        const bool readable = p != 0 && !(p & (PAGE_NOACCESS | PAGE_GUARD));
        if (readable) {
            if (!FReadable.empty() && FReadable.back().second == off)
                FReadable.back().second = off + len;
            else
                FReadable.emplace_back(off, off + len);
        }
        extent = off + len;
        cur = regionEnd;
        if (maxSize && extent >= maxSize) break;
    }
    if (maxSize && extent > maxSize) extent = maxSize;
    FSize = extent;
    if (FReadable.empty()) return Fail(L"the view is not readable");
    // A view that is readable throughout needs no range list.
    if (FReadable.size() == 1 && FReadable[0].first == 0 && FReadable[0].second >= FSize)
        FReadable.clear();
    return ParseHeaders();
}

bool TPEImage::Readable(uint64_t rva, uint64_t len) const {
    if (FReadable.empty()) return true;
    auto it = std::upper_bound(FReadable.begin(), FReadable.end(), rva,
                               [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) { return v < r.first; });
    if (it == FReadable.begin()) return false;
    --it;
    return rva <= it->second && len <= it->second - rva;
}

bool TPEImage::InRange(uint64_t rva, uint64_t len) const {
    if (!FBase || rva > FSize || len > FSize - rva) return false;
    return Readable(rva, len);
}

const uint8_t* TPEImage::Ptr(uint64_t rva, uint64_t len) const {
    return InRange(rva, len) ? FBase + rva : nullptr;
}

bool TPEImage::CStringLength(uint64_t rva, size_t maxLen, size_t& len) const {
    len = 0;
    if (!InRange(rva, 1)) return false;
    // Characters that may be looked at: up to the end of the readable range.
    uint64_t avail = FSize - rva;
    if (!FReadable.empty()) {
        auto it = std::upper_bound(FReadable.begin(), FReadable.end(), rva,
                                   [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) { return v < r.first; });
        --it;
        avail = std::min<uint64_t>(avail, it->second - rva);
    }
    const uint64_t lim = std::min<uint64_t>(avail, uint64_t(maxLen) + 1);
    const uint8_t* p = FBase + rva;
    const void* z = std::memchr(p, 0, size_t(lim));
    if (!z) return false;
    len = size_t(static_cast<const uint8_t*>(z) - p);
    return true;
}

bool TPEImage::ReadCString(uint64_t rva, std::string& out, size_t maxLen) const {
    out.clear();
    size_t len = 0;
    if (!CStringLength(rva, maxLen, len)) return false;
    out.assign(reinterpret_cast<const char*>(FBase + rva), len);
    return true;
}

bool TPEImage::ParseHeaders() {
    IMAGE_DOS_HEADER dos;
    if (!Read(0, dos)) return Fail(L"image smaller than a DOS header");
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) return Fail(L"no DOS signature");
    FNtOffset = static_cast<uint32_t>(dos.e_lfanew);
    DWORD sig = 0;
    if (!Read(FNtOffset, sig)) return Fail(L"NT headers at " + PEHex(FNtOffset) + L" outside the image");
    if (sig != IMAGE_NT_SIGNATURE) return Fail(L"no NT signature");
    const uint64_t fhOff = uint64_t(FNtOffset) + 4;
    if (!Read(fhOff, FFileHeader)) return Fail(L"file header outside the image");
    // The loader reads every optional-header field at its fixed place;
    // SizeOfOptionalHeader only says where the section table begins.
    const uint64_t ohOff = fhOff + sizeof(IMAGE_FILE_HEADER);
    WORD magic = 0;
    if (!Read(ohOff, magic)) return Fail(L"optional header outside the image");
    auto takeFixed = [&](auto oh) -> bool {
        constexpr size_t fixedLen = offsetof(decltype(oh), DataDirectory);
        if (!InRange(ohOff, fixedLen)) return false;
        std::memcpy(&oh, FBase + ohOff, fixedLen);
        FSizeOfImage = oh.SizeOfImage;
        FSizeOfHeaders = oh.SizeOfHeaders;
        FEntryPoint = oh.AddressOfEntryPoint;
        FImageBase = oh.ImageBase;
        FNumDirs = oh.NumberOfRvaAndSizes;
        FDirRva = ohOff + fixedLen;
        return true;
    };
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        FIs64 = false;
        if (!takeFixed(IMAGE_OPTIONAL_HEADER32{})) return Fail(L"optional header truncated");
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        FIs64 = true;
        if (!takeFixed(IMAGE_OPTIONAL_HEADER64{})) return Fail(L"optional header truncated");
    } else {
        return Fail(L"unknown optional-header magic " + PEHex(magic));
    }
    // Entries beyond the defined 16 are never asked for; each entry is
    // checked against the image when it is read.
    FNumDirs = std::min<uint32_t>(FNumDirs, IMAGE_NUMBEROF_DIRECTORY_ENTRIES);
    const uint64_t secOff = ohOff + FFileHeader.SizeOfOptionalHeader;
    const uint64_t secLen = uint64_t(FFileHeader.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER);
    if (!InRange(secOff, secLen)) return Fail(L"section table outside the image");
    FSectionRva = static_cast<uint32_t>(secOff);
    FSections.resize(FFileHeader.NumberOfSections);
    if (secLen) std::memcpy(FSections.data(), FBase + secOff, size_t(secLen));
    FValid = true;
    FError.clear();
    return true;
}

const IMAGE_DOS_HEADER* TPEImage::DosHeader() const {
    return FValid ? reinterpret_cast<const IMAGE_DOS_HEADER*>(FBase) : nullptr;
}

const IMAGE_NT_HEADERS32* TPEImage::NtHeaders32() const {
    if (!FValid || FIs64) return nullptr;
    // Only the fixed part was checked; the record's directories may reach
    // past a small view, so check it whole.
    return InRange(FNtOffset, sizeof(IMAGE_NT_HEADERS32))
               ? reinterpret_cast<const IMAGE_NT_HEADERS32*>(FBase + FNtOffset)
               : nullptr;
}

const IMAGE_NT_HEADERS64* TPEImage::NtHeaders64() const {
    if (!FValid || !FIs64) return nullptr;
    return InRange(FNtOffset, sizeof(IMAGE_NT_HEADERS64))
               ? reinterpret_cast<const IMAGE_NT_HEADERS64*>(FBase + FNtOffset)
               : nullptr;
}

bool TPEImage::DataDirectory(uint32_t index, IMAGE_DATA_DIRECTORY& out) const {
    out = {};
    if (!FValid || index >= FNumDirs) return false;
    if (!Read(FDirRva + uint64_t(index) * sizeof(IMAGE_DATA_DIRECTORY), out)) {
        out = {};
        return false;
    }
    return out.VirtualAddress != 0;
}

int TPEImage::SectionOfRva(uint32_t rva) const {
    for (size_t i = 0; i < FSections.size(); ++i) {
        const auto& s = FSections[i];
        const uint64_t len = std::max<uint64_t>(s.Misc.VirtualSize, s.SizeOfRawData);
        if (rva >= s.VirtualAddress && uint64_t(rva) - s.VirtualAddress < len) return int(i);
    }
    return -1;
}

// Every table reader starts from a valid header; the header's fault is the
// reader's error text otherwise.
bool TPEImage::ReadyForTables(std::wstring& errorText) const {
    errorText = FValid ? std::wstring() : FError;
    return FValid;
}

bool TPEImage::ReadExports(TExportTable& out, std::wstring& errorText) const {
    out = TExportTable();
    if (!ReadyForTables(errorText)) return false;
    IMAGE_DATA_DIRECTORY dd;
    if (!DataDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, dd)) return true;
    out.Present = true;
    out.DirRva = dd.VirtualAddress;
    out.DirSize = dd.Size;
    IMAGE_EXPORT_DIRECTORY ed;
    if (!Read(dd.VirtualAddress, ed)) {
        errorText = L"export directory at " + PEHex(dd.VirtualAddress) + L" outside the image";
        return false;
    }
    out.Base = ed.Base;
    out.NumberOfFunctions = ed.NumberOfFunctions;
    out.NumberOfNames = ed.NumberOfNames;
    unsigned problems = 0;
    auto note = [&](const std::wstring& t) {
        if (problems++ == 0) errorText = t;
    };
    // The loader never checks the counts as a whole: it reads the one slot
    // or name it needs. So a count past the image or an ordinal base that
    // wraps spoils only the entries concerned.
    uint64_t nf = ed.NumberOfFunctions, nn = ed.NumberOfNames;
    if (nf > MaxTableEntries) {
        note(L"export address table of " + std::to_wstring(nf) + L" entries, only " +
             std::to_wstring(MaxTableEntries) + L" read");
        nf = MaxTableEntries;
    }
    if (nn > MaxTableEntries) {
        note(L"export name table of " + std::to_wstring(nn) + L" entries, only " +
             std::to_wstring(MaxTableEntries) + L" read");
        nn = MaxTableEntries;
    }
    // Names and forwarder texts share one budget: never more bytes than the
    // image holds.
    const uint64_t budget = std::min<uint64_t>(FSize, MaxStringBytes);
    uint64_t used = 0;
    bool overBudget = false;
    auto takeString = [&](uint64_t rva, std::string& s, bool& fits) -> bool {
        size_t len = 0;
        fits = true;
        if (!CStringLength(rva, MaxNameLen, len)) return false;
        if (len + 1 > budget - used) {
            fits = false;
            if (!overBudget) note(L"export names and forwarder texts beyond " + std::to_wstring(budget) + L" bytes");
            overBudget = true;
            return true;
        }
        used += len + 1;
        s.assign(reinterpret_cast<const char*>(FBase + rva), len);
        return true;
    };

    const uint64_t dirEnd = uint64_t(dd.VirtualAddress) + dd.Size;
    std::vector<int32_t> slotIndex(size_t(nf), -1);
    uint64_t slotsOutside = 0;
    for (uint64_t i = 0; i < nf; ++i) {
        uint32_t rva;
        if (!Read(uint64_t(ed.AddressOfFunctions) + i * 4, rva)) {
            ++slotsOutside;
            continue;
        }
        if (rva == 0) continue;
        TExport e;
        // The loader finds a slot as ordinal - Base in 32 bits, so a base
        // near 4 GB makes the later slots small ordinals.
        e.Ordinal = static_cast<uint32_t>(ed.Base + i);
        e.Rva = rva;
        if (rva >= dd.VirtualAddress && rva < dirEnd) {
            e.Forwarder = true;
            bool fits = true;
            if (!takeString(rva, e.ForwarderText, fits)) {
                note(L"forwarder text of ordinal " + std::to_wstring(e.Ordinal) + L" unreadable");
                continue;
            }
        }
        slotIndex[size_t(i)] = int32_t(out.Exports.size());
        out.Exports.push_back(std::move(e));
    }
    if (slotsOutside)
        note(std::to_wstring(slotsOutside) + L" of " + std::to_wstring(nf) + L" export slots at " +
             PEHex(ed.AddressOfFunctions) + L" outside the image");

    uint64_t namesOutside = 0;
    for (uint64_t j = 0; j < nn; ++j) {
        uint32_t nameRva;
        uint16_t slot;
        if (!Read(uint64_t(ed.AddressOfNames) + j * 4, nameRva) ||
            !Read(uint64_t(ed.AddressOfNameOrdinals) + j * 2, slot)) {
            ++namesOutside;
            continue;
        }
        if (slot >= ed.NumberOfFunctions) {
            note(L"export name " + std::to_wstring(j) + L" refers to slot " + std::to_wstring(slot) + L" of " +
                 std::to_wstring(ed.NumberOfFunctions));
            continue;
        }
        const int32_t k = slot < nf ? slotIndex[slot] : -1;
        if (k < 0) continue;  // a name for an unused or unreadable slot names nothing
        std::string name;
        bool fits = true;
        if (!takeString(nameRva, name, fits) || (fits && name.empty())) {
            note(L"export name " + std::to_wstring(j) + L" at " + PEHex(nameRva) + L" unreadable");
            continue;
        }
        if (fits) out.Exports[size_t(k)].Names.push_back(std::move(name));
    }
    if (namesOutside)
        note(std::to_wstring(namesOutside) + L" of " + std::to_wstring(nn) + L" export names (" +
             PEHex(ed.AddressOfNames) + L"/" + PEHex(ed.AddressOfNameOrdinals) + L") outside the image");
    if (problems > 1) errorText += L" (" + std::to_wstring(problems) + L" problems)";
    return problems == 0;
}

bool TPEImage::ReadPointer(uint64_t rva, uint64_t& out) const {
    out = 0;
    if (FIs64) return Read(rva, out);
    uint32_t v = 0;
    if (!Read(rva, v)) return false;
    out = v;
    return true;
}

bool TPEImage::ReadImportDescriptors(std::vector<TImportDescriptor>& out, std::wstring& errorText) const {
    out.clear();
    if (!ReadyForTables(errorText)) return false;
    IMAGE_DATA_DIRECTORY dd;
    if (!DataDirectory(IMAGE_DIRECTORY_ENTRY_IMPORT, dd)) return true;
    // Every descriptor must lie in the image.
    for (uint64_t cur = dd.VirtualAddress;; cur += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        if (out.size() >= MaxTableEntries) {
            errorText = L"more than " + std::to_wstring(MaxTableEntries) + L" import descriptors";
            return false;
        }
        IMAGE_IMPORT_DESCRIPTOR d;
        if (!Read(cur, d)) {
            errorText = L"import descriptor at " + PEHex(cur) + L" outside the image";
            return false;
        }
        // The loader's list ends here; descriptors after it are never bound.
        if (d.Name == 0 || d.FirstThunk == 0) return true;
        TImportDescriptor e;
        e.OriginalFirstThunk = d.OriginalFirstThunk;
        e.TimeDateStamp = d.TimeDateStamp;
        e.ForwarderChain = d.ForwarderChain;
        e.NameRva = d.Name;
        e.FirstThunk = d.FirstThunk;
        if (!ReadCString(d.Name, e.ModuleName) || e.ModuleName.empty()) {
            errorText = L"import descriptor at " + PEHex(cur) + L" names no readable module (" + PEHex(d.Name) + L")";
            return false;
        }
        out.push_back(std::move(e));
    }
}

bool TPEImage::ReadRelocations(std::vector<TRelocSite>& out, std::wstring& errorText) const {
    out.clear();
    if (!ReadyForTables(errorText)) return false;
    IMAGE_DATA_DIRECTORY dd;
    if (!DataDirectory(IMAGE_DIRECTORY_ENTRY_BASERELOC, dd) || dd.Size == 0) return true;
    const uint64_t end = uint64_t(dd.VirtualAddress) + dd.Size;
    uint64_t cur = dd.VirtualAddress;
    while (end - cur >= sizeof(IMAGE_BASE_RELOCATION)) {
        IMAGE_BASE_RELOCATION blk;
        if (!Read(cur, blk)) {
            errorText = L"relocation block at " + PEHex(cur) + L" outside the image";
            return false;
        }
        if (blk.SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) || blk.SizeOfBlock > end - cur) {
            errorText = L"relocation block at " + PEHex(cur) + L" has size " + PEHex(blk.SizeOfBlock);
            return false;
        }
        const uint64_t n = (blk.SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / 2;
        const uint8_t* p = Ptr(cur + sizeof(IMAGE_BASE_RELOCATION), n * 2);
        if (!p) {
            errorText = L"relocation entries at " + PEHex(cur) + L" outside the image";
            return false;
        }
        for (uint64_t i = 0; i < n; ++i) {
            uint16_t e;
            std::memcpy(&e, p + i * 2, 2);
            const uint8_t type = uint8_t(e >> 12);
            if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
            const uint64_t rva = uint64_t(blk.VirtualAddress) + (e & 0xFFF);
            if (rva > 0xFFFFFFFFull) {
                errorText = L"relocation site beyond 32 bits in block " + PEHex(cur);
                return false;
            }
            out.push_back({uint32_t(rva), type});
            if (type == IMAGE_REL_BASED_HIGHADJ) ++i;  // its second slot holds a parameter
        }
        cur += blk.SizeOfBlock;
    }
    return true;
}
