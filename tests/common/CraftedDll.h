// Small DLLs written byte by byte, with the odd layouts a hostile module may
// use while the system loader still loads it: a huge export count, an
// ordinal base that wraps, exports in an execute-only section, an optional
// header shorter than its data directories, an import list that ends early,
// a relocation table that lists a few sites millions of times.
// Each exported function returns its own marker (mov eax, imm32; ret).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct CraftedDll {
    enum class ImportEnd {
        Zero,       // an all-zero descriptor
        NameZero,   // a descriptor with an address table but no name
        ThunkZero,  // a descriptor with a name but no address table
    };

    bool x64 = true;
    uint32_t exportBase = 1;
    uint32_t numberOfFunctions = 0;  // 0: the real slot count
    bool exportExecuteOnly = false;
    bool shortOptionalHeader = false;  // no room for directories: the section table lies on them
    bool withImports = true;
    ImportEnd importEnd = ImportEnd::Zero;
    uint64_t imageBase = 0;  // 0: a default per kind
    // Bytes of a relocation table (0: none) after the other sections: one
    // block for the page of the pointer slots, whose entries name the
    // kRelocSlots slots in turn, over and over.
    uint32_t relocBytes = 0;

    // Layout (section alignment 0x1000, file alignment 0x200).
    static constexpr uint32_t kText = 0x1000, kIdata = 0x2000, kEdata = 0x3000, kSizeOfImage = 0x4000;
    static constexpr uint32_t kHeaderRaw = 0x400, kSectionRaw = 0x400;
    static constexpr uint32_t kExpDirSize = 0x400;
    static constexpr uint32_t kFuncTable = kEdata + 0x300;  // last in the image: zeros follow
    // Pointer slots in the code, each holding the address of export slot 0;
    // the relocation table names them.
    static constexpr uint32_t kRelocSlots = 16, kSlotTable = kText + 0x200;
    static constexpr uint32_t kReloc = kSizeOfImage;  // the relocation section, when there is one

    struct Export {
        uint32_t slot;
        const char* name;  // nullptr: by ordinal only
        uint32_t marker;   // 0: a forwarder
        const char* forwarder;
    };
    static const std::vector<Export>& Exports() {
        static const std::vector<Export> e = {
            {0, "KvAlpha", 0x11A1A1A1, nullptr},
            {1, "KvBeta", 0x22B2B2B2, nullptr},
            {2, nullptr, 0x33C3C3C3, nullptr},
            {3, "KvGamma", 0x44D4D4D4, nullptr},
            {4, "KvFwd", 0, "KERNEL32.GetTickCount"},
        };
        return e;
    }
    static uint32_t FunctionRva(uint32_t slot) { return kText + slot * 0x10; }
    static constexpr const char* kImportedModule = "KERNEL32.dll";
    static std::vector<std::string> ImportedNames() { return {"GetTickCount", "GetCurrentProcessId"}; }
    // Descriptors past the loader's end name this module, which does not exist.
    static constexpr const char* kNeverLoaded = "kv_never_loaded.dll";
    // Where the loader writes the imported addresses (one per imported name).
    static constexpr uint32_t kIat = kIdata + 0x180;

    uint32_t OptionalHeaderOffset() const { return 0x80 + 4 + sizeof(IMAGE_FILE_HEADER); }
    uint32_t FixedOptionalSize() const {
        return uint32_t(x64 ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                            : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
    }

    uint32_t PointerSize() const { return x64 ? 8 : 4; }
    uint32_t RelocSectionSize() const { return (relocBytes + 0xFFF) & ~0xFFFu; }
    uint32_t RelocRawSize() const { return (relocBytes + 0x1FF) & ~0x1FFu; }
    uint32_t ImageSize() const { return kSizeOfImage + RelocSectionSize(); }
    uint32_t SectionCount() const { return relocBytes ? 4 : 3; }
    uint64_t PreferredBase() const { return imageBase ? imageBase : 0x5A700000ull; }

    // The image as the loader lays it out (SizeOfImage bytes).
    std::vector<uint8_t> Image() const {
        std::vector<uint8_t> img(ImageSize(), 0);
        auto put = [&](uint32_t off, const void* p, size_t n) { std::memcpy(img.data() + off, p, n); };
        auto put32 = [&](uint32_t off, uint32_t v) { put(off, &v, 4); };
        auto put16 = [&](uint32_t off, uint16_t v) { put(off, &v, 2); };
        auto putStr = [&](uint32_t off, const char* s) { put(off, s, std::strlen(s) + 1); };

        // Code.
        for (const auto& e : Exports()) {
            if (!e.marker) continue;
            const uint8_t code[6] = {0xB8, uint8_t(e.marker), uint8_t(e.marker >> 8), uint8_t(e.marker >> 16),
                                     uint8_t(e.marker >> 24), 0xC3};
            put(FunctionRva(e.slot), code, sizeof(code));
        }

        // Exports: directory, names (sorted), name ordinals, strings, and the
        // address table last.
        IMAGE_EXPORT_DIRECTORY ed{};
        ed.Base = exportBase;
        ed.NumberOfFunctions = numberOfFunctions ? numberOfFunctions : uint32_t(Exports().size());
        ed.AddressOfFunctions = kFuncTable;
        ed.AddressOfNames = kEdata + 0x40;
        ed.AddressOfNameOrdinals = kEdata + 0x80;
        uint32_t str = kEdata + 0xC0;
        ed.Name = str;
        putStr(str, x64 ? "crafted64.dll" : "crafted32.dll");
        str += 0x10;
        std::vector<const Export*> named;
        for (const auto& e : Exports())
            if (e.name) named.push_back(&e);
        for (size_t i = 1; i < named.size(); ++i)  // ascending, as the loader's search wants
            for (size_t j = i; j > 0 && std::strcmp(named[j - 1]->name, named[j]->name) > 0; --j)
                std::swap(named[j - 1], named[j]);
        ed.NumberOfNames = uint32_t(named.size());
        for (size_t i = 0; i < named.size(); ++i) {
            put32(ed.AddressOfNames + uint32_t(i) * 4, str);
            put16(ed.AddressOfNameOrdinals + uint32_t(i) * 2, uint16_t(named[i]->slot));
            putStr(str, named[i]->name);
            str += uint32_t(std::strlen(named[i]->name) + 1);
        }
        for (const auto& e : Exports()) {
            if (e.forwarder) {
                put32(kFuncTable + e.slot * 4, str);
                putStr(str, e.forwarder);
                str += uint32_t(std::strlen(e.forwarder) + 1);
            } else {
                put32(kFuncTable + e.slot * 4, FunctionRva(e.slot));
            }
        }
        put(kEdata, &ed, sizeof(ed));

        if (relocBytes) {
            for (uint32_t k = 0; k < kRelocSlots; ++k) {
                const uint64_t v = PreferredBase() + FunctionRva(0);
                put(kSlotTable + k * PointerSize(), &v, PointerSize());
            }
            const uint32_t entries = (relocBytes - 8) / 2;
            const uint16_t type = x64 ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
            put32(kReloc, kSlotTable & ~0xFFFu);
            put32(kReloc + 4, 8 + 2 * entries);
            for (uint32_t i = 0; i < entries; ++i)
                put16(kReloc + 8 + 2 * i,
                      uint16_t((type << 12) | ((kSlotTable & 0xFFF) + (i % kRelocSlots) * PointerSize())));
        }

        // Imports: descriptor 0 is the real one; what follows depends on how
        // the list ends.
        if (withImports) {
            const uint32_t ilt = kIdata + 0x100, hints = kIdata + 0x200, names = kIdata + 0x300;
            const uint32_t ilt2 = kIdata + 0x140, iat2 = kIdata + 0x1C0;
            const size_t ptr = x64 ? 8 : 4;
            auto putPtr = [&](uint32_t off, uint64_t v) { put(off, &v, ptr); };
            uint32_t h = hints;
            const auto imported = ImportedNames();
            for (size_t i = 0; i < imported.size(); ++i) {
                put16(h, 0);
                putStr(h + 2, imported[i].c_str());
                putPtr(ilt + uint32_t(i * ptr), h);
                putPtr(kIat + uint32_t(i * ptr), h);
                h += uint32_t(2 + imported[i].size() + 1 + 1) & ~1u;
            }
            // A second thunk list naming one function of the module that does
            // not exist.
            put16(h, 0);
            putStr(h + 2, "KvNeverResolved");
            putPtr(ilt2, h);
            putPtr(iat2, h);
            putStr(names, kImportedModule);
            putStr(names + 0x20, kNeverLoaded);
            IMAGE_IMPORT_DESCRIPTOR d[4]{};
            d[0].OriginalFirstThunk = ilt;
            d[0].Name = names;
            d[0].FirstThunk = kIat;
            switch (importEnd) {
                case ImportEnd::Zero: break;
                case ImportEnd::NameZero:
                    d[1].OriginalFirstThunk = ilt2;
                    d[1].FirstThunk = iat2;
                    d[2].OriginalFirstThunk = ilt2;
                    d[2].Name = names + 0x20;
                    d[2].FirstThunk = iat2;
                    break;
                case ImportEnd::ThunkZero:
                    d[1].OriginalFirstThunk = ilt2;
                    d[1].Name = names + 0x20;
                    d[2].OriginalFirstThunk = ilt2;
                    d[2].Name = names + 0x20;
                    d[2].FirstThunk = iat2;
                    break;
            }
            put(kIdata, d, sizeof(d));
        }

        // Headers.
        IMAGE_DOS_HEADER dos{};
        dos.e_magic = IMAGE_DOS_SIGNATURE;
        dos.e_lfanew = 0x80;
        put(0, &dos, sizeof(dos));
        put32(0x80, IMAGE_NT_SIGNATURE);
        IMAGE_FILE_HEADER fh{};
        fh.Machine = x64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
        fh.NumberOfSections = uint16_t(SectionCount());
        const uint32_t fixed = FixedOptionalSize();
        const uint32_t fullOpt = fixed + 16 * sizeof(IMAGE_DATA_DIRECTORY);
        fh.SizeOfOptionalHeader = uint16_t(shortOptionalHeader ? fixed : fullOpt);
        fh.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_DLL |
                             (x64 ? IMAGE_FILE_LARGE_ADDRESS_AWARE : IMAGE_FILE_32BIT_MACHINE);
        put(0x84, &fh, sizeof(fh));
        const uint32_t oh = OptionalHeaderOffset();
        // With a short optional header only the export directory is counted;
        // it then lies on the first section header's name.
        const uint32_t dirCount = shortOptionalHeader ? 1 : 16;
        auto fill = [&](auto o) {
            o.MajorLinkerVersion = 2;
            o.SizeOfCode = 0x1000;
            o.SizeOfInitializedData = 0x2000;
            o.AddressOfEntryPoint = 0;  // no DllMain
            o.BaseOfCode = kText;
            o.SectionAlignment = 0x1000;
            o.FileAlignment = 0x200;
            o.MajorOperatingSystemVersion = 4;
            o.MajorSubsystemVersion = 5;
            o.SizeOfImage = ImageSize();
            o.SizeOfHeaders = kHeaderRaw;
            o.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_GUI;
            o.SizeOfStackReserve = 0x100000;
            o.SizeOfStackCommit = 0x1000;
            o.SizeOfHeapReserve = 0x100000;
            o.SizeOfHeapCommit = 0x1000;
            o.NumberOfRvaAndSizes = dirCount;
            return o;
        };
        const uint64_t base = PreferredBase();
        if (x64) {
            IMAGE_OPTIONAL_HEADER64 o = fill(IMAGE_OPTIONAL_HEADER64{});
            o.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
            o.ImageBase = base;
            put(oh, &o, fixed);
        } else {
            IMAGE_OPTIONAL_HEADER32 o = fill(IMAGE_OPTIONAL_HEADER32{});
            o.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
            o.BaseOfData = kIdata;
            o.ImageBase = uint32_t(base);
            put(oh, &o, fixed);
        }
        const IMAGE_DATA_DIRECTORY exportDir{kEdata, kExpDirSize};
        const IMAGE_DATA_DIRECTORY importDir{withImports ? kIdata : 0u, withImports ? 0x50u : 0u};
        const uint32_t dirs = oh + fixed;
        if (!shortOptionalHeader) {
            put(dirs, &exportDir, 8);
            put(dirs + 8, &importDir, 8);
            const IMAGE_DATA_DIRECTORY relocDir{relocBytes ? kReloc : 0u, relocBytes};
            put(dirs + 8 * IMAGE_DIRECTORY_ENTRY_BASERELOC, &relocDir, 8);
        }
        IMAGE_SECTION_HEADER s[4]{};
        const struct {
            const char* name;
            uint32_t rva;
            DWORD ch;
        } secs[3] = {
            {".text", kText, IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ},
            {".idata", kIdata, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE},
            {".edata", kEdata,
             exportExecuteOnly ? DWORD(IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)
                               : DWORD(IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ)},
        };
        for (int i = 0; i < 3; ++i) {
            // Directories past the count lie on these headers too; Wine reads
            // the relocation entry whatever the count says, so it must be 0.
            if (!shortOptionalHeader) std::memcpy(s[i].Name, secs[i].name, std::strlen(secs[i].name));
            s[i].Misc.VirtualSize = 0x1000;
            s[i].VirtualAddress = secs[i].rva;
            s[i].SizeOfRawData = kSectionRaw;
            s[i].PointerToRawData = kHeaderRaw + uint32_t(i) * kSectionRaw;
            s[i].Characteristics = secs[i].ch;
        }
        if (relocBytes) {
            std::memcpy(s[3].Name, ".reloc", 6);
            s[3].Misc.VirtualSize = RelocSectionSize();
            s[3].VirtualAddress = kReloc;
            s[3].SizeOfRawData = RelocRawSize();
            s[3].PointerToRawData = kHeaderRaw + 3 * kSectionRaw;
            s[3].Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_DISCARDABLE;
        }
        // The loader reads the directory where the header says it is, also
        // when that is inside the section table.
        if (shortOptionalHeader) std::memcpy(s[0].Name, &exportDir, 8);
        put(oh + fh.SizeOfOptionalHeader, s, sizeof(IMAGE_SECTION_HEADER) * SectionCount());
        return img;
    }

    // The file: headers, then each section's raw bytes.
    std::vector<uint8_t> File() const {
        const std::vector<uint8_t> img = Image();
        std::vector<uint8_t> f(kHeaderRaw + 3 * kSectionRaw + RelocRawSize(), 0);
        std::memcpy(f.data(), img.data(), kHeaderRaw);
        const uint32_t rvas[3] = {kText, kIdata, kEdata};
        for (int i = 0; i < 3; ++i)
            std::memcpy(f.data() + kHeaderRaw + i * kSectionRaw, img.data() + rvas[i], kSectionRaw);
        if (relocBytes) std::memcpy(f.data() + kHeaderRaw + 3 * kSectionRaw, img.data() + kReloc, RelocRawSize());
        return f;
    }
};
