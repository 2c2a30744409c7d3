// The bounded PE reader on good and malformed images, PE32 and PE32+.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "PEImage.h"
#include "SynthImage.h"
#include "TestUtil.h"

namespace {

const TPEImage::TExport* FindOrdinal(const TPEImage::TExportTable& t, uint32_t ord) {
    for (const auto& e : t.Exports)
        if (e.Ordinal == ord) return &e;
    return nullptr;
}

class PEKinds : public ::testing::TestWithParam<bool> {};

TEST_P(PEKinds, ReadsHeadersAndExports) {
    SynthImage s = SynthImage::Standard(GetParam());
    TPEImage pe;
    ASSERT_TRUE(pe.Open(s.img.data(), s.img.size())) << std::string(pe.Error().begin(), pe.Error().end());
    EXPECT_EQ(pe.Is64(), GetParam());
    EXPECT_EQ(pe.SizeOfImage(), SynthImage::kSize);
    EXPECT_EQ(pe.NumberOfSections(), 2);
    EXPECT_EQ(pe.SectionOfRva(0x2010), 1);
    EXPECT_EQ(pe.SectionOfRva(0x10), -1);
    EXPECT_EQ(GetParam() ? (void*)pe.NtHeaders64() : (void*)pe.NtHeaders32(), s.img.data() + SynthImage::kNt);
    EXPECT_EQ(GetParam() ? (void*)pe.NtHeaders32() : (void*)pe.NtHeaders64(), nullptr);
    TPEImage::TExportTable t;
    std::wstring err;
    ASSERT_TRUE(pe.ReadExports(t, err));
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(t.Present);
    EXPECT_EQ(t.Base, 10u);
    EXPECT_EQ(t.NumberOfFunctions, 8u);
    ASSERT_EQ(t.Exports.size(), 7u);  // slot 2 is unused
    EXPECT_EQ(FindOrdinal(t, 12), nullptr);
    const auto* alpha = FindOrdinal(t, 10);
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->Names, std::vector<std::string>{"Alpha"});
    EXPECT_EQ(alpha->Rva, 0x2000u);
    EXPECT_TRUE(FindOrdinal(t, 13)->Names.empty());
    const auto* fwd = FindOrdinal(t, 16);
    EXPECT_TRUE(fwd->Forwarder);
    EXPECT_EQ(fwd->ForwarderText, "OTHER.Function");
    EXPECT_EQ(FindOrdinal(t, 17)->ForwarderText, "OTHER.#12");
    EXPECT_FALSE(FindOrdinal(t, 14)->Forwarder);
}

INSTANTIATE_TEST_SUITE_P(PE, PEKinds, ::testing::Values(false, true));

// Corruptions of the headers: the image is refused, never read beyond.
TEST(PEImage, MalformedHeaders) {
    struct Case {
        const char* what;
        std::function<void(SynthImage&)> corrupt;
        size_t size;  // 0: whole image
    } cases[] = {
        {"no MZ", [](SynthImage& s) { s.At<WORD>(0) = 0x1234; }, 0},
        {"e_lfanew beyond the end", [](SynthImage& s) { s.At<IMAGE_DOS_HEADER>(0).e_lfanew = 0x2FFE; }, 0},
        {"e_lfanew negative", [](SynthImage& s) { s.At<IMAGE_DOS_HEADER>(0).e_lfanew = -8; }, 0},
        {"no PE signature", [](SynthImage& s) { s.At<DWORD>(SynthImage::kNt) = 0; }, 0},
        {"unknown magic", [](SynthImage& s) { s.At<WORD>(s.OptOff()) = 0x107; }, 0},
        {"section table beyond the end", [](SynthImage& s) { s.FileHeader().NumberOfSections = 0xFFFF; }, 0},
        {"optional header reaching beyond the end", [](SynthImage& s) { s.FileHeader().SizeOfOptionalHeader = 0xFFFF; }, 0},
        {"truncated to the DOS header", [](SynthImage&) {}, 0x40},
        {"truncated inside the optional header", [](SynthImage&) {}, SynthImage::kNt + 40},
        {"truncated before the section table", [](SynthImage&) {}, SynthImage::kNt + 24 + 0x60},
        {"empty", [](SynthImage&) {}, 1},
    };
    for (bool x64 : {false, true})
        for (const auto& c : cases) {
            SynthImage s = SynthImage::Standard(x64);
            c.corrupt(s);
            TPEImage pe;
            EXPECT_FALSE(pe.Open(s.img.data(), c.size ? c.size : s.img.size())) << c.what << " x64=" << x64;
            EXPECT_FALSE(pe.Valid());
            EXPECT_FALSE(pe.Error().empty()) << c.what;
            TPEImage::TExportTable t;
            std::wstring err;
            EXPECT_FALSE(pe.ReadExports(t, err)) << c.what;
            EXPECT_TRUE(t.Exports.empty());
        }
    TPEImage pe;
    EXPECT_FALSE(pe.Open(nullptr, 100));
}

// The directories as the loader finds them: NumberOfRvaAndSizes entries at
// their fixed place, whatever SizeOfOptionalHeader says (the section table
// begins there and may lie on later entries).
TEST(PEImage, DirectoriesFollowTheCountNotTheOptionalHeaderSize) {
    for (bool x64 : {false, true}) {
        SCOPED_TRACE(x64 ? "PE32+" : "PE32");
        struct Case {
            uint32_t count;
            int optSize;  // -1: full
            uint32_t dirsSeen;
            bool exports;
        } cases[] = {
            {0xFFFFFFFF, -1, 16, true},  // only the 16 defined entries are ever asked for
            {16, -1, 16, true},
            {1, -1, 1, true},
            {0, -1, 0, false},  // no directories: no exports, no error
            {16, 0, 16, true},  // the section table lies on the optional header itself
            {16, 16, 16, true},
            {16, int(x64 ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                         : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory)),
             16, true},
        };
        for (const auto& c : cases) {
            SynthImage s = SynthImage::Standard(x64);
            s.NumberOfRvaAndSizes() = c.count;
            if (c.optSize >= 0) s.FileHeader().SizeOfOptionalHeader = WORD(c.optSize);
            TPEImage pe;
            ASSERT_TRUE(pe.Open(s.img.data(), s.img.size())) << c.count << "/" << c.optSize;
            EXPECT_EQ(pe.NumberOfRvaAndSizes(), c.dirsSeen);
            EXPECT_EQ(pe.SectionTableRva(), s.OptOff() + s.FileHeader().SizeOfOptionalHeader);
            IMAGE_DATA_DIRECTORY d;
            EXPECT_EQ(pe.DataDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, d), c.exports);
            EXPECT_FALSE(pe.DataDirectory(16, d));
            TPEImage::TExportTable t;
            std::wstring err;
            EXPECT_TRUE(pe.ReadExports(t, err)) << std::string(err.begin(), err.end());
            EXPECT_EQ(t.Present, c.exports);
            EXPECT_EQ(t.Exports.size(), c.exports ? 7u : 0u);
        }
        // An entry is there only when it lies in the image: a buffer that
        // ends after the first entry (the short optional header puts an empty
        // section table before it).
        SynthImage s = SynthImage::Standard(x64);
        s.FileHeader().SizeOfOptionalHeader = 0;
        s.FileHeader().NumberOfSections = 0;
        const size_t end = size_t(&s.Dir(1)) - size_t(s.img.data());
        TPEImage pe;
        ASSERT_TRUE(pe.Open(s.img.data(), end));
        EXPECT_EQ(pe.NumberOfRvaAndSizes(), 16u);
        IMAGE_DATA_DIRECTORY d;
        EXPECT_TRUE(pe.DataDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, d));
        EXPECT_EQ(d.VirtualAddress, SynthImage::kExp);
        EXPECT_FALSE(pe.DataDirectory(IMAGE_DIRECTORY_ENTRY_IMPORT, d));
        EXPECT_EQ(pe.NtHeaders32(), nullptr);  // the whole record is not there
        EXPECT_EQ(pe.NtHeaders64(), nullptr);
    }
}

// The slots and names of SynthImage::Standard are all there.
bool StandardExportsIntact(const TPEImage::TExportTable& t) {
    struct Want {
        uint32_t ord, rva;
        const char* name;
    } want[] = {{10, 0x2000, "Alpha"}, {11, 0x2040, "Beta"},         {13, 0x2080, nullptr},
                {14, 0x20C0, "Gamma"}, {15, 0x2000, "AliasOfAlpha"}, {16, 0, "FwdName"}};
    for (const auto& w : want) {
        const auto* e = FindOrdinal(t, w.ord);
        if (!e || (w.rva && e->Rva != w.rva)) return false;
        if (w.name && std::find(e->Names.begin(), e->Names.end(), w.name) == e->Names.end()) return false;
    }
    return true;
}

// Corruptions of the export table: an error text, and every slot and name
// that the loader could still use.
TEST(PEImage, MalformedExports) {
    constexpr int kAny = -1;
    struct Case {
        const char* what;
        std::function<void(SynthImage&)> corrupt;
        int exportsLeft;  // kAny: junk slots past the table may count too
        int namedLeft;
        bool standardIntact;
    } cases[] = {
        {"directory beyond the end", [](SynthImage& s) { s.Dir(0).VirtualAddress = 0x2FF0; }, 0, 0, false},
        {"directory RVA near 4 GB", [](SynthImage& s) { s.Dir(0).VirtualAddress = 0xFFFFFFF0; }, 0, 0, false},
        // The loader reads the slot it needs, whatever the count.
        {"function count huge", [](SynthImage& s) { s.Exp().NumberOfFunctions = 0xFFFFFFFF; }, kAny, kAny, true},
        {"function count past the end", [](SynthImage& s) { s.Exp().NumberOfFunctions = 0x800; }, kAny, kAny, true},
        {"function table RVA near 4 GB", [](SynthImage& s) { s.Exp().AddressOfFunctions = 0xFFFFFFFC; }, 0, 0, false},
        {"name table beyond the end", [](SynthImage& s) { s.Exp().AddressOfNames = 0x3000; }, 7, 0, false},
        {"name count huge", [](SynthImage& s) { s.Exp().NumberOfNames = 0x40000000; }, 7, kAny, true},
        {"ordinal table beyond the end", [](SynthImage& s) { s.Exp().AddressOfNameOrdinals = 0x7FFFFFFF; }, 7, 0, false},
        {"one name RVA beyond the end", [](SynthImage& s) { s.At<DWORD>(SynthImage::kNames) = 0x90000000; }, 7, 4, false},
        {"one name without terminator at the end",
         [](SynthImage& s) {
             std::memset(s.img.data() + 0x2FF0, 'A', 0x10);
             s.At<DWORD>(SynthImage::kNames) = 0x2FF0;
         },
         7, 4, false},
        {"one name ordinal past the function count", [](SynthImage& s) { s.At<WORD>(SynthImage::kOrds) = 0x100; }, 7, 4, false},
        {"forwarder text without terminator",
         [](SynthImage& s) {
             s.Dir(0).Size = 0x2000;  // the directory now reaches the end
             std::memset(s.img.data() + 0x2FF0, 'B', 0x10);
             s.At<DWORD>(SynthImage::kFuncs + 6 * 4) = 0x2FF0;
         },
         6, 4, false},
    };
    for (bool x64 : {false, true})
        for (const auto& c : cases) {
            SynthImage s = SynthImage::Standard(x64);
            c.corrupt(s);
            TPEImage pe;
            ASSERT_TRUE(pe.Open(s.img.data(), s.img.size())) << c.what;
            TPEImage::TExportTable t;
            std::wstring err;
            EXPECT_FALSE(pe.ReadExports(t, err)) << c.what << " x64=" << x64;
            EXPECT_FALSE(err.empty()) << c.what;
            if (c.exportsLeft != kAny) {
                EXPECT_EQ(int(t.Exports.size()), c.exportsLeft) << c.what;
            }
            int named = 0;
            for (const auto& e : t.Exports) named += int(e.Names.size());
            if (c.namedLeft != kAny) {
                EXPECT_EQ(named, c.namedLeft) << c.what;
            }
            if (c.standardIntact) {
                EXPECT_TRUE(StandardExportsIntact(t)) << c.what;
            }
        }
}

// The loader finds a slot as ordinal - Base in 32 bits: with a base near
// 4 GB the later slots are reached by small ordinals, and every slot keeps
// its names.
TEST(PEImage, OrdinalsWrapAsTheLoaderComputesThem) {
    for (bool x64 : {false, true}) {
        SynthImage s = SynthImage::Standard(x64);
        s.Exp().Base = 0xFFFFFFFE;
        TPEImage pe;
        ASSERT_TRUE(pe.Open(s.img.data(), s.img.size()));
        TPEImage::TExportTable t;
        std::wstring err;
        EXPECT_TRUE(pe.ReadExports(t, err)) << std::string(err.begin(), err.end());
        ASSERT_EQ(t.Exports.size(), 7u);
        const uint32_t ords[] = {0xFFFFFFFE, 0xFFFFFFFF, 1, 2, 3, 4, 5};  // slots 0, 1, 3..7
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(t.Exports[i].Ordinal, ords[i]) << i;
        EXPECT_EQ(FindOrdinal(t, 2)->Names, std::vector<std::string>{"Gamma"});
        EXPECT_EQ(FindOrdinal(t, 4)->ForwarderText, "OTHER.Function");
    }
}

// A hostile table can point every name and forwarder at one long string;
// together they never take more bytes than the image holds.
TEST(PEImage, NamesAndForwarderTextsStayWithinTheImageSize) {
    constexpr uint32_t kSlots = 0x10000, kFuncs = 0x3000, kNames = 0x43000, kOrds = 0x83000, kLong = 0xA3000;
    constexpr uint32_t kSize = 0xA5000;
    for (bool x64 : {false, true}) {
        SynthImage s = SynthImage::Standard(x64);
        s.img.resize(kSize);
        s.Dir(0) = {SynthImage::kExp, kSize - SynthImage::kExp};  // every slot is a forwarder
        auto& ed = s.Exp();
        ed.NumberOfFunctions = kSlots;
        ed.NumberOfNames = kSlots;
        ed.AddressOfFunctions = kFuncs;
        ed.AddressOfNames = kNames;
        ed.AddressOfNameOrdinals = kOrds;
        std::memset(s.img.data() + kLong, 'N', TPEImage::MaxNameLen);
        for (uint32_t i = 0; i < kSlots; ++i) {
            s.At<DWORD>(kFuncs + i * 4) = kLong;
            s.At<DWORD>(kNames + i * 4) = kLong;
            s.At<WORD>(kOrds + i * 2) = WORD(i);
        }
        TPEImage pe;
        ASSERT_TRUE(pe.Open(s.img.data(), s.img.size()));
        TPEImage::TExportTable t;
        std::wstring err;
        EXPECT_FALSE(pe.ReadExports(t, err));
        EXPECT_NE(err.find(L"beyond"), std::wstring::npos) << std::string(err.begin(), err.end());
        EXPECT_EQ(t.Exports.size(), size_t(kSlots));  // every slot stays, texts or not
        uint64_t bytes = 0;
        for (const auto& e : t.Exports) {
            EXPECT_TRUE(e.Forwarder);
            if (!e.ForwarderText.empty()) bytes += e.ForwarderText.size() + 1;
            for (const auto& n : e.Names) bytes += n.size() + 1;
        }
        EXPECT_LE(bytes, kSize);
        EXPECT_GT(bytes, kSize / 2);
    }
}

TEST(PEImage, StringsEndInsideTheImage) {
    SynthImage s = SynthImage::Standard(false);
    TPEImage pe;
    ASSERT_TRUE(pe.Open(s.img.data(), s.img.size()));
    std::string out;
    std::memset(s.img.data() + 0x2FFC, 'x', 4);
    EXPECT_FALSE(pe.ReadCString(0x2FFC, out));
    s.img[0x2FFF] = 0;
    EXPECT_TRUE(pe.ReadCString(0x2FFC, out));
    EXPECT_EQ(out, "xxx");
    EXPECT_FALSE(pe.ReadCString(0x3000, out));
    EXPECT_FALSE(pe.ReadCString(0xFFFFFFFFFFFFFFFFull, out));
    std::memset(s.img.data() + 0x2000, 'y', 0x20);
    EXPECT_FALSE(pe.ReadCString(0x2000, out, 0x10));  // longer than allowed
    EXPECT_FALSE(pe.InRange(0x2FFF, 2));
    EXPECT_TRUE(pe.InRange(0x2FFF, 1));
    EXPECT_TRUE(pe.InRange(0x3000, 0));
    EXPECT_FALSE(pe.InRange(0xFFFFFFFFFFFFFFF0ull, 0x20));
    EXPECT_EQ(pe.Ptr(0x10, 0xFFFFFFFFFFFFFFFFull), nullptr);
}

TEST(PEImage, MappedViewSkipsInaccessiblePages) {
    // Three pages; the names live on a page the image made inaccessible.
    SynthImage s = SynthImage::Standard(true);
    auto* mem = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x4000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(mem, nullptr);
    std::memcpy(mem, s.img.data(), s.img.size());
    // Move the name strings to page 2 and lock it.
    s.At<DWORD>(SynthImage::kNames) = 0x2100;
    std::memcpy(mem + SynthImage::kNames, s.img.data() + SynthImage::kNames, 4);
    std::memcpy(mem + 0x2100, "Alpha", 6);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(mem + 0x2000, 0x1000, PAGE_NOACCESS, &old));
    TPEImage pe;
    ASSERT_TRUE(pe.OpenMappedView(mem));
    EXPECT_EQ(pe.Size(), 0x4000u);  // the whole allocation
    EXPECT_FALSE(pe.InRange(0x2100, 1));
    EXPECT_TRUE(pe.InRange(0x1000, 0x1000));
    EXPECT_TRUE(pe.InRange(0x3000, 0x1000));
    EXPECT_FALSE(pe.InRange(0x1FFF, 2));
    TPEImage::TExportTable t;
    std::wstring err;
    EXPECT_FALSE(pe.ReadExports(t, err));  // one name unreadable, the rest intact
    EXPECT_EQ(t.Exports.size(), 7u);
    // A size limit cuts the view.
    ASSERT_TRUE(pe.OpenMappedView(mem, 0x1800));
    EXPECT_EQ(pe.Size(), 0x1800u);
    VirtualFree(mem, 0, MEM_RELEASE);
    EXPECT_FALSE(pe.OpenMappedView(nullptr));
}

// Execute-only pages are readable on x86 and x64: the loader reads export
// tables from them, so the reader does too.
TEST(PEImage, ExecuteOnlyPagesAreRead) {
    for (bool x64 : {false, true}) {
        SynthImage s = SynthImage::Standard(x64);
        auto* mem = static_cast<uint8_t*>(VirtualAlloc(nullptr, s.img.size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(mem, nullptr);
        std::memcpy(mem, s.img.data(), s.img.size());
        DWORD old;
        ASSERT_TRUE(VirtualProtect(mem + SynthImage::kExp, 0x1000, PAGE_EXECUTE, &old));
        MEMORY_BASIC_INFORMATION mbi;
        ASSERT_EQ(VirtualQuery(mem + SynthImage::kExp, &mbi, sizeof(mbi)), sizeof(mbi));
        EXPECT_EQ(mbi.Protect, DWORD(PAGE_EXECUTE));
        TPEImage pe;
        ASSERT_TRUE(pe.OpenMappedView(mem));
        EXPECT_TRUE(pe.InRange(SynthImage::kExp, 0x1000));
        TPEImage::TExportTable t;
        std::wstring err;
        EXPECT_TRUE(pe.ReadExports(t, err)) << std::string(err.begin(), err.end());
        EXPECT_EQ(t.Exports.size(), 7u);
        EXPECT_TRUE(StandardExportsIntact(t));
        VirtualFree(mem, 0, MEM_RELEASE);
    }
}

// The deliverable may use all the address space a 64-bit Windows gives a
// 32-bit program.
TEST(PEImage, TheScannerIsLargeAddressAware) {
    const std::string file = ReadFileBytes(BinPath(L"Kestrovan64.exe"));
    ASSERT_FALSE(file.empty());
    TPEImage pe;  // the headers lie at the same offsets in the file
    ASSERT_TRUE(pe.Open(file.data(), std::min<size_t>(file.size(), 0x1000)));
    EXPECT_EQ(pe.Is64(), sizeof(void*) == 8);
    EXPECT_TRUE(pe.FileHeader().Characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE);
}

TEST(PEImage, Relocations) {
    SynthImage s = SynthImage::Standard(true);
    // Two blocks: 0x2000 with two sites and padding, 0x1000 with one.
    s.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC) = {0x2800, 0x1C};
    s.At<IMAGE_BASE_RELOCATION>(0x2800) = {0x2000, 0x10};
    s.At<WORD>(0x2808) = 0xA010;
    s.At<WORD>(0x280A) = 0xA018;
    s.At<WORD>(0x280C) = 0x0000;
    s.At<WORD>(0x280E) = 0x0000;
    s.At<IMAGE_BASE_RELOCATION>(0x2810) = {0x1000, 0x0C};
    s.At<WORD>(0x2818) = 0x3FFF;
    TPEImage pe;
    ASSERT_TRUE(pe.Open(s.img.data(), s.img.size()));
    std::vector<TPEImage::TRelocSite> sites;
    std::wstring err;
    ASSERT_TRUE(pe.ReadRelocations(sites, err));
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].Rva, 0x2010u);
    EXPECT_EQ(sites[0].Type, IMAGE_REL_BASED_DIR64);
    EXPECT_EQ(sites[1].Rva, 0x2018u);
    EXPECT_EQ(sites[2].Rva, 0x1FFFu);
    EXPECT_EQ(sites[2].Type, IMAGE_REL_BASED_HIGHLOW);

    struct Case {
        const char* what;
        std::function<void(SynthImage&)> corrupt;
        size_t left;
    } bad[] = {
        {"block size zero", [](SynthImage& s) { s.At<DWORD>(0x2814) = 0; }, 2},
        {"block size beyond the directory", [](SynthImage& s) { s.At<DWORD>(0x2804) = 0x7FFFFFF0; }, 0},
        {"directory beyond the end", [](SynthImage& s) { s.Dir(5) = {0x2FFC, 0x100}; }, 0},
        {"site beyond 32 bits", [](SynthImage& s) { s.At<DWORD>(0x2810) = 0xFFFFF800; s.At<WORD>(0x2818) = 0x3FFF; }, 2},
    };
    for (const auto& c : bad) {
        SynthImage t = s;
        c.corrupt(t);
        ASSERT_TRUE(pe.Open(t.img.data(), t.img.size()));
        EXPECT_FALSE(pe.ReadRelocations(sites, err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
        EXPECT_EQ(sites.size(), c.left) << c.what;
    }
}

TEST(PEImage, ImportDescriptorsAndPointers) {
    for (bool x64 : {false, true}) {
        SynthImage s = SynthImage::Standard(x64);
        s.Dir(IMAGE_DIRECTORY_ENTRY_IMPORT) = {0x2A00, 0x3C};
        auto* d = &s.At<IMAGE_IMPORT_DESCRIPTOR>(0x2A00);
        d[0].OriginalFirstThunk = 0x2B00;
        d[0].Name = 0x2C00;
        d[0].FirstThunk = 0x2B80;
        d[1].Name = 0x2C10;
        d[1].FirstThunk = 0x2BC0;
        std::memcpy(s.img.data() + 0x2C00, "KERNEL32.dll", 13);
        std::memcpy(s.img.data() + 0x2C10, "user32.dll", 11);
        s.At<uint64_t>(0x2B80) = 0x8000000000000010ull;
        TPEImage pe;
        ASSERT_TRUE(pe.Open(s.img.data(), s.img.size()));
        std::vector<TPEImage::TImportDescriptor> v;
        std::wstring err;
        ASSERT_TRUE(pe.ReadImportDescriptors(v, err));
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0].ModuleName, "KERNEL32.dll");
        EXPECT_EQ(v[0].OriginalFirstThunk, 0x2B00u);
        EXPECT_EQ(v[1].ModuleName, "user32.dll");
        EXPECT_EQ(v[1].FirstThunk, 0x2BC0u);
        uint64_t p = 0;
        ASSERT_TRUE(pe.ReadPointer(0x2B80, p));
        EXPECT_EQ(p, x64 ? 0x8000000000000010ull : 0x10ull);
        EXPECT_FALSE(pe.ReadPointer(x64 ? 0x2FF9 : 0x2FFD, p));
        // A module name that runs off the end, then a list that never ends.
        SynthImage t = s;
        std::memset(t.img.data() + 0x2FF0, 'k', 0x10);
        t.At<IMAGE_IMPORT_DESCRIPTOR>(0x2A00 + 20).Name = 0x2FF0;
        ASSERT_TRUE(pe.Open(t.img.data(), t.img.size()));
        EXPECT_FALSE(pe.ReadImportDescriptors(v, err));
        EXPECT_EQ(v.size(), 1u);
        SynthImage u = s;
        for (uint32_t off = 0x2A00; off + 20 <= SynthImage::kSize; off += 20) {
            u.At<IMAGE_IMPORT_DESCRIPTOR>(off).Name = 0x2C00;
            u.At<IMAGE_IMPORT_DESCRIPTOR>(off).FirstThunk = 0x2B80;
        }
        ASSERT_TRUE(pe.Open(u.img.data(), u.img.size()));
        EXPECT_FALSE(pe.ReadImportDescriptors(v, err));
        EXPECT_FALSE(err.empty());
        u.Dir(IMAGE_DIRECTORY_ENTRY_IMPORT) = {0xFFFFFFF0, 0x14};
        ASSERT_TRUE(pe.Open(u.img.data(), u.img.size()));
        EXPECT_FALSE(pe.ReadImportDescriptors(v, err));
        EXPECT_TRUE(v.empty());
        // The loader's list ends at the first descriptor without a name or
        // without an address table; what follows is never bound.
        for (int which : {0, 1}) {
            SynthImage e = s;
            auto* x = &e.At<IMAGE_IMPORT_DESCRIPTOR>(0x2A00);
            x[2] = x[1];  // a further, complete descriptor
            if (which == 0)
                x[1].Name = 0;
            else
                x[1].FirstThunk = 0;
            ASSERT_TRUE(pe.Open(e.img.data(), e.img.size()));
            EXPECT_TRUE(pe.ReadImportDescriptors(v, err)) << std::string(err.begin(), err.end());
            ASSERT_EQ(v.size(), 1u) << which;
            EXPECT_EQ(v[0].ModuleName, "KERNEL32.dll");
        }
    }
}

// Tables far longer than any real image has: only the first 65536 entries
// are taken (no ordinal reaches further), with an error text.
TEST(PEImage, HugeTablesAreCapped) {
    constexpr uint32_t kMany = 0x18000;
    SynthImage s = SynthImage::Standard(true);
    s.img.resize(0x280000);
    auto& ed = s.Exp();
    ed.AddressOfFunctions = 0x4000;
    ed.NumberOfFunctions = kMany;
    ed.AddressOfNames = 0x64000;
    ed.NumberOfNames = kMany;
    ed.AddressOfNameOrdinals = 0xC4000;
    for (uint32_t i = 0; i < kMany; ++i) {
        s.At<DWORD>(0x4000 + i * 4) = 0x2000;
        s.At<DWORD>(0x64000 + i * 4) = SynthImage::kStr;  // a real name
        s.At<WORD>(0xC4000 + i * 2) = WORD(i);
    }
    s.Dir(IMAGE_DIRECTORY_ENTRY_IMPORT) = {0x100000, 20};
    for (uint32_t i = 0; i <= 0x10000; ++i) {
        auto& d = s.At<IMAGE_IMPORT_DESCRIPTOR>(0x100000 + i * 20);
        d.Name = SynthImage::kStr;
        d.FirstThunk = 0x2000;
    }
    TPEImage pe;
    ASSERT_TRUE(pe.Open(s.img.data(), s.img.size()));
    TPEImage::TExportTable t;
    std::wstring err;
    EXPECT_FALSE(pe.ReadExports(t, err));
    EXPECT_NE(err.find(L"65536"), std::wstring::npos) << err;
    EXPECT_EQ(t.Exports.size(), TPEImage::MaxTableEntries);
    size_t named = 0;
    for (const auto& e : t.Exports) named += e.Names.size();
    EXPECT_EQ(named, size_t(TPEImage::MaxTableEntries));
    std::vector<TPEImage::TImportDescriptor> v;
    EXPECT_FALSE(pe.ReadImportDescriptors(v, err));
    EXPECT_NE(err.find(L"65536"), std::wstring::npos) << err;
    EXPECT_EQ(v.size(), size_t(TPEImage::MaxTableEntries));
}

// Random damage to the headers and the export table of an image that sits
// between two inaccessible pages: any read outside the image would fault.
TEST(PEImage, RandomDamageNeverReadsOutside) {
    const size_t page = 0x1000, size = SynthImage::kSize;
    auto* mem = static_cast<uint8_t*>(VirtualAlloc(nullptr, size + 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(mem, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(mem, page, PAGE_NOACCESS, &old));
    ASSERT_TRUE(VirtualProtect(mem + page + size, page, PAGE_NOACCESS, &old));
    uint8_t* img = mem + page;
    std::mt19937 rng(4711);
    int valid = 0, withExports = 0;
    for (int round = 0; round < 20000; ++round) {
        const SynthImage s = SynthImage::Standard(round & 1);
        std::memcpy(img, s.img.data(), size);
        const int hits = 1 + int(rng() % 6);
        for (int h = 0; h < hits; ++h) {
            // Mostly the places that hold sizes, counts and RVAs.
            const uint32_t zone = rng() % 4;
            const uint32_t off = zone == 0   ? rng() % 0x200                         // headers
                                 : zone == 1 ? SynthImage::kExp + rng() % 40          // export directory
                                 : zone == 2 ? SynthImage::kFuncs + rng() % 0x300      // tables
                                             : rng() % size;
            const uint32_t v = rng();
            const int width = 1 << (rng() % 3);
            const uint32_t vals[] = {v, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x2FFF, 0x3000, 0x80000000u};
            const uint32_t put = vals[rng() % 7];
            if (off + width <= size) std::memcpy(img + off, &put, width);
        }
        TPEImage pe;
        if (!pe.Open(img, size)) continue;
        ++valid;
        TPEImage::TExportTable t;
        std::wstring err;
        pe.ReadExports(t, err);
        if (!t.Exports.empty()) ++withExports;
        std::vector<TPEImage::TRelocSite> r;
        pe.ReadRelocations(r, err);
        std::vector<TPEImage::TImportDescriptor> imps;
        pe.ReadImportDescriptors(imps, err);
        pe.NtHeaders32();
        pe.NtHeaders64();
    }
    EXPECT_GT(valid, 1000);
    EXPECT_GT(withExports, 1000);
    VirtualFree(mem, 0, MEM_RELEASE);
}

}  // namespace
