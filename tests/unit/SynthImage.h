// Small PE images built in memory (laid out as mapped) for the reader and
// symbol-engine tests, with fields that a test may then corrupt.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// One export to place in the address table. When fwd is non-empty the slot receives the RVA of the
// forwarder text, written into the string area from 0x1400. That area lies inside the export
// directory range 0x1000 to 0x1800 as long as the strings end below 0x1800; a PE reader treats an
// address in that range as a forwarder.
struct SynthExport {
    uint32_t slot;        // index into the address table (ordinal = base + slot)
    std::string name;     // empty: by ordinal only
    uint32_t rva;         // used when fwd is empty
    std::string fwd;      // forwarder text
};

// Layout: headers at 0, export directory at 0x1000 (address table 0x1100,
// names 0x1200, name ordinals 0x1300, strings from 0x1400), code from 0x2000.
struct SynthImage {
    // The image is laid out as mapped, so an RVA is simply an offset into img. The 0x3000 bytes
    // hold the headers page, .edata at 0x1000 and .text at 0x2000, each 0x1000 long.
    static constexpr uint32_t kSize = 0x3000;
    static constexpr uint32_t kNt = 0x80;
    static constexpr uint32_t kExp = 0x1000, kFuncs = 0x1100, kNames = 0x1200, kOrds = 0x1300, kStr = 0x1400;
    // The export data directory spans 0x1000 to 0x1800, so it covers the directory, the three
    // tables and the start of the string area.
    static constexpr uint32_t kExpSize = 0x800;

    std::vector<uint8_t> img;
    bool is64;

    // Reinterprets the bytes at off with no bounds check, so off plus sizeof(T) must stay within
    // kSize. The returned reference writes straight into img, which lets tests corrupt fields in
    // place.
    template <class T>
    T& At(uint32_t off) {
        return *reinterpret_cast<T*>(img.data() + off);
    }
    // The optional header starts after e_lfanew (0x80), the 4-byte signature and the 20-byte file
    // header, which puts it at 0x98.
    uint32_t OptOff() const { return kNt + 4 + sizeof(IMAGE_FILE_HEADER); }
    IMAGE_FILE_HEADER& FileHeader() { return At<IMAGE_FILE_HEADER>(kNt + 4); }
    // Data directory entries are 8 bytes each. DataDirectory sits at a different offset in the
    // PE32 and PE32+ optional headers, so is64 picks the right base.
    IMAGE_DATA_DIRECTORY& Dir(int i) {
        const uint32_t dirs = OptOff() + (is64 ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                               : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
        return At<IMAGE_DATA_DIRECTORY>(dirs + i * 8);
    }
    // Returned by reference so a test can change the directory count in place.
    DWORD& NumberOfRvaAndSizes() {
        return is64 ? At<IMAGE_OPTIONAL_HEADER64>(OptOff()).NumberOfRvaAndSizes
                    : At<IMAGE_OPTIONAL_HEADER32>(OptOff()).NumberOfRvaAndSizes;
    }
    IMAGE_EXPORT_DIRECTORY& Exp() { return At<IMAGE_EXPORT_DIRECTORY>(kExp); }

    // Each export's slot chooses its address-table entry. Slots that no export names stay zero,
    // which gives the gaps; numFunctions is written unchecked against the slots used.
    SynthImage(bool x64, uint32_t base, uint32_t numFunctions, const std::vector<SynthExport>& exports)
        : img(kSize, 0), is64(x64) {
        auto& dos = At<IMAGE_DOS_HEADER>(0);
        dos.e_magic = IMAGE_DOS_SIGNATURE;
        dos.e_lfanew = kNt;
        At<DWORD>(kNt) = IMAGE_NT_SIGNATURE;
        auto& fh = FileHeader();
        fh.Machine = x64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
        fh.NumberOfSections = 2;
        fh.SizeOfOptionalHeader = WORD(x64 ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32));
        fh.Characteristics = IMAGE_FILE_DLL | IMAGE_FILE_EXECUTABLE_IMAGE;
        if (x64) {
            auto& oh = At<IMAGE_OPTIONAL_HEADER64>(OptOff());
            oh.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
            oh.SizeOfImage = kSize;
            oh.SizeOfHeaders = 0x400;
            oh.ImageBase = 0x180000000ull;
            oh.NumberOfRvaAndSizes = 16;
        } else {
            auto& oh = At<IMAGE_OPTIONAL_HEADER32>(OptOff());
            oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
            oh.SizeOfImage = kSize;
            oh.SizeOfHeaders = 0x400;
            oh.ImageBase = 0x10000000;
            oh.NumberOfRvaAndSizes = 16;
        }
        // The section table directly follows the optional header, whose size comes from
        // SizeOfOptionalHeader, just as a reader locates it.
        auto* sec = reinterpret_cast<IMAGE_SECTION_HEADER*>(img.data() + OptOff() + fh.SizeOfOptionalHeader);
        // Only the visible characters are copied. The 8-byte Name field is already zero because
        // img was zero-filled.
        std::memcpy(sec[0].Name, ".edata", 6);
        sec[0].VirtualAddress = 0x1000;
        sec[0].Misc.VirtualSize = 0x1000;
        std::memcpy(sec[1].Name, ".text", 5);
        sec[1].VirtualAddress = 0x2000;
        sec[1].Misc.VirtualSize = 0x1000;
        Dir(IMAGE_DIRECTORY_ENTRY_EXPORT) = {kExp, kExpSize};
        auto& ed = Exp();
        ed.Base = base;
        ed.NumberOfFunctions = numFunctions;
        ed.AddressOfFunctions = kFuncs;
        ed.AddressOfNames = kNames;
        ed.AddressOfNameOrdinals = kOrds;
        // A write cursor into the string area. Each string is copied with its NUL, and putStr
        // returns the string's RVA.
        uint32_t str = kStr;
        auto putStr = [&](const std::string& s) {
            const uint32_t at = str;
            std::memcpy(img.data() + str, s.c_str(), s.size() + 1);
            str += uint32_t(s.size() + 1);
            return at;
        };
        // Names in ascending order, as a linker writes them.
        std::vector<const SynthExport*> named;
        for (const auto& e : exports) {
            // Address-table entries are 4 bytes each. Forwarder texts are written here, in export
            // order, before any name strings.
            At<DWORD>(kFuncs + e.slot * 4) = e.fwd.empty() ? e.rva : putStr(e.fwd);
            if (!e.name.empty()) named.push_back(&e);
        }
        // std::string compares byte by byte, which gives the ascending order a binary search over
        // the name table needs.
        std::sort(named.begin(), named.end(), [](auto a, auto b) { return a->name < b->name; });
        ed.NumberOfNames = DWORD(named.size());
        for (size_t i = 0; i < named.size(); ++i) {
            At<DWORD>(kNames + uint32_t(i) * 4) = putStr(named[i]->name);
            // The name-ordinal table holds the slot index, not the biased ordinal. For example,
            // Gamma stores 4, while its ordinal is 14.
            At<WORD>(kOrds + uint32_t(i) * 2) = WORD(named[i]->slot);
        }
    }

    // The standard test image: ordinal base 10, a gap in slot 2, an
    // ordinal-only export, an alias and two forwarders.
    static SynthImage Standard(bool x64) {
        // With base 10 and 8 slots, slot 2 stays zero, Gamma is ordinal 14, and the ordinal-only
        // forwarder is ordinal 17. AliasOfAlpha shares Alpha's RVA 0x2000. The five sorted names
        // are AliasOfAlpha, Alpha, Beta, FwdName and Gamma. "OTHER.Function" lands at 0x1400 and
        // "OTHER.#12" at 0x140F.
        return SynthImage(x64, 10, 8,
                          {{0, "Alpha", 0x2000, ""},
                           {1, "Beta", 0x2040, ""},
                           {3, "", 0x2080, ""},
                           {4, "Gamma", 0x20C0, ""},
                           {5, "AliasOfAlpha", 0x2000, ""},
                           {6, "FwdName", 0, "OTHER.Function"},
                           {7, "", 0, "OTHER.#12"}});
    }
};
