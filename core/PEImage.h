// A bounded reader of PE images laid out as mapped (RVA = offset from the
// base): file images mapped locally and memory copies read from a target.
// Every RVA, count, size and string taken from the image is checked against
// the readable extent before it is used, in overflow-safe arithmetic, so a
// malformed or hostile image yields an error text, never a stray read.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TPEImage {
public:
    // One export slot that holds an address (slots of RVA 0 are unused and
    // left out).
    struct TExport {
        uint32_t Ordinal = 0;  // Base + slot index, modulo 2^32 as the loader computes it
        uint32_t Rva = 0;      // the function, or the forwarder text
        bool Forwarder = false;
        std::vector<std::string> Names;  // empty: exported by ordinal only
        std::string ForwarderText;       // "MODULE.Function" or "MODULE.#n"
    };
    struct TExportTable {
        bool Present = false;  // the directory entry is set
        uint32_t DirRva = 0, DirSize = 0;
        uint32_t Base = 0;
        uint32_t NumberOfFunctions = 0;
        uint32_t NumberOfNames = 0;
        std::vector<TExport> Exports;  // in slot (ordinal) order
    };
    struct TImportDescriptor {
        uint32_t OriginalFirstThunk = 0;  // the lookup table (0: use FirstThunk)
        uint32_t TimeDateStamp = 0;
        uint32_t ForwarderChain = 0;
        uint32_t NameRva = 0;
        uint32_t FirstThunk = 0;  // the address table
        std::string ModuleName;
    };
    struct TRelocSite {
        uint32_t Rva;
        uint8_t Type;  // IMAGE_REL_BASED_*
    };

    // Longest export name or forwarder text taken; longer ones are malformed.
    static constexpr size_t MaxNameLen = 4096;
    // Most export slots, export names and import descriptors read. Ordinals
    // and name ordinals are 16-bit, so no later slot can be reached; the caps
    // keep a hostile table from costing gigabytes of memory or time.
    static constexpr uint32_t MaxTableEntries = 0x10000;
    // Most bytes of export names and forwarder texts taken from one image.
    // The image itself bounds them too: a real image stores each of its
    // names once, while a hostile one can point thousands of names at one
    // long string.
    static constexpr uint64_t MaxStringBytes = 16u << 20;

    TPEImage() = default;

    // A buffer whose every byte in [base, base + size) is readable. The
    // headers are checked at once; false with Error() set when they fail.
    bool Open(const void* base, uint64_t size);
    // A view in the own process (a section mapped as an image, a loaded
    // module): the extent and the readable pages are taken from the system,
    // so pages the image marks inaccessible are never touched.
    bool OpenMappedView(const void* base, uint64_t maxSize = 0);

    bool Valid() const { return FValid; }
    const std::wstring& Error() const { return FError; }

    const uint8_t* Base() const { return FBase; }
    uint64_t Size() const { return FSize; }
    bool Is64() const { return FIs64; }
    uint16_t Magic() const { return FIs64 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC; }
    uint16_t Machine() const { return FFileHeader.Machine; }
    uint32_t SizeOfImage() const { return FSizeOfImage; }
    uint32_t SizeOfHeaders() const { return FSizeOfHeaders; }
    uint64_t ImageBase() const { return FImageBase; }
    uint32_t EntryPoint() const { return FEntryPoint; }
    uint32_t NtHeadersRva() const { return FNtOffset; }
    const IMAGE_FILE_HEADER& FileHeader() const { return FFileHeader; }
    // Headers in place (valid images only; they lie inside the checked range).
    // The NT headers come back only when the whole record, all 16 directory
    // entries included, is readable; read directories through DataDirectory.
    const IMAGE_DOS_HEADER* DosHeader() const;
    const IMAGE_NT_HEADERS32* NtHeaders32() const;  // nullptr for PE32+
    const IMAGE_NT_HEADERS64* NtHeaders64() const;  // nullptr for PE32

    // The directory count as the loader takes it: NumberOfRvaAndSizes, of
    // which only the 16 defined entries are ever asked for. SizeOfOptionalHeader
    // does not cut it (there the section table begins, which may overlap
    // directories the count still names).
    uint32_t NumberOfRvaAndSizes() const { return FNumDirs; }
    // The entry at its fixed place in the optional header. False when index
    // is not below the count, when the entry lies outside the readable image
    // or when its VirtualAddress is 0.
    bool DataDirectory(uint32_t index, IMAGE_DATA_DIRECTORY& out) const;

    uint16_t NumberOfSections() const { return uint16_t(FSections.size()); }
    const std::vector<IMAGE_SECTION_HEADER>& Sections() const { return FSections; }
    uint32_t SectionTableRva() const { return FSectionRva; }
    // The section that holds rva in its virtual range, or -1.
    int SectionOfRva(uint32_t rva) const;

    // Range checks, overflow-safe.
    bool InRange(uint64_t rva, uint64_t len) const;
    const uint8_t* Ptr(uint64_t rva, uint64_t len) const;
    template <class T>
    bool Read(uint64_t rva, T& out) const {
        const uint8_t* p = Ptr(rva, sizeof(T));
        if (!p) return false;
        std::memcpy(&out, p, sizeof(T));
        return true;
    }
    // A zero-terminated 8-bit string of at most maxLen characters that ends
    // inside the readable range.
    bool ReadCString(uint64_t rva, std::string& out, size_t maxLen = MaxNameLen) const;

    // The export table, read as the loader reads it: the slots and names
    // that lie in the readable image count, each on its own, whatever the
    // header's counts claim. False with errorText set when it is malformed;
    // the slots that could be read safely are still returned.
    bool ReadExports(TExportTable& out, std::wstring& errorText) const;
    // A pointer-sized field (4 bytes in PE32, 8 in PE32+), zero-extended.
    bool ReadPointer(uint64_t rva, uint64_t& out) const;
    // The import descriptors up to the first whose Name or FirstThunk is 0,
    // where the loader's list ends. False with errorText when one cannot be
    // read or names no readable module (the descriptors before it are kept).
    bool ReadImportDescriptors(std::vector<TImportDescriptor>& out, std::wstring& errorText) const;
    // The base relocations, in block order. False with errorText on a
    // malformed block (the sites before it are kept).
    bool ReadRelocations(std::vector<TRelocSite>& out, std::wstring& errorText) const;

private:
    bool ReadyForTables(std::wstring& errorText) const;
    bool Fail(const std::wstring& text);
    bool ParseHeaders();
    bool Readable(uint64_t rva, uint64_t len) const;
    // Length of the zero-terminated string at rva (at most maxLen characters,
    // ending inside the readable range); false when there is none.
    bool CStringLength(uint64_t rva, size_t maxLen, size_t& len) const;

    const uint8_t* FBase = nullptr;
    uint64_t FSize = 0;
    // Readable sub-ranges of a mapped view, sorted; empty = all readable.
    std::vector<std::pair<uint64_t, uint64_t>> FReadable;
    bool FValid = false;
    std::wstring FError;

    bool FIs64 = false;
    uint32_t FNtOffset = 0;
    IMAGE_FILE_HEADER FFileHeader{};
    uint32_t FSizeOfImage = 0, FSizeOfHeaders = 0, FEntryPoint = 0;
    uint64_t FImageBase = 0;
    uint32_t FNumDirs = 0;  // NumberOfRvaAndSizes, at most 16
    uint64_t FDirRva = 0;   // where the data directories begin
    uint32_t FSectionRva = 0;
    std::vector<IMAGE_SECTION_HEADER> FSections;
};

// Hexadecimal helper for error texts ("0x1A2B").
std::wstring PEHex(uint64_t v);
