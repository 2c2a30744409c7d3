// The patch scan on byte buffers: chunking, the relocation walk and its
// bounds, the chunk comparison against a byte-by-byte reference, relocation
// hooks, the packed-module question, the classification of inline patches,
// and damaged images between no-access pages.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "RecordingSink.h"
#include "gClasses.h"
#include "uLog.h"
#include "uPatches.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"
#include "uTRelocList.h"

namespace {

// Bytes that end just before a no-access page (and start after one), so that
// any read past either end faults.
class TGuarded {
public:
    // Rounds size up to whole pages and adds one page more, reserves that plus two no-access
    // pages, commits only the middle, then sets FData so that Data() + size is exactly the first
    // byte of the upper no-access page. Example: size 0x1800 gives body 0x3000, a 0x5000
    // reservation, and FData at FBase + 0x2800, ending at FBase + 0x4000.
    explicit TGuarded(size_t size) : FSize(size) {
        const size_t page = 0x1000;
        const size_t body = (size + page - 1) / page * page + page;
        FBase = static_cast<uint8_t*>(VirtualAlloc(nullptr, body + 2 * page, MEM_RESERVE, PAGE_NOACCESS));
        // Committing is skipped when the reservation failed, so FBase stays null; FData is then
        // computed from a null base and must not be used.
        if (FBase) VirtualAlloc(FBase + page, body, MEM_COMMIT, PAGE_READWRITE);
        // For sizes that are a whole number of pages the data starts page-aligned: kSize 0x5000
        // gives body 0x6000 and FData at FBase + 0x2000, so RVA pages of a synthetic image
        // coincide with memory pages.
        FData = FBase + page + body - size;
    }
    // Size 0 with MEM_RELEASE frees the whole reservation, both guard pages included.
    ~TGuarded() { VirtualFree(FBase, 0, MEM_RELEASE); }
    // Copying is deleted so that each reservation is released by exactly one destructor.
    TGuarded(const TGuarded&) = delete;
    TGuarded& operator=(const TGuarded&) = delete;
    uint8_t* Data() const { return FData; }
    size_t Size() const { return FSize; }

private:
    uint8_t* FBase = nullptr;
    uint8_t* FData = nullptr;
    size_t FSize;
};

// A module over two buffers: the file image at disc, the memory copy at mem.
void Attach(TModule& m, uint8_t* disc, size_t discSize, uint8_t* mem, size_t memSize, int64_t base, bool pe64) {
    // IDH and both NT header pointers start out at disc itself; TSynthPE::AttachTo moves them to
    // the real headers, while the chunk tests use these as they are, since CompareReportChunk is
    // given the buffers directly.
    m.IDH = reinterpret_cast<PIMAGE_DOS_HEADER>(disc);
    m.pDisc = disc;
    m.DiscSize = discSize;
    m.pMem = mem;
    m.MemSize = memSize;
    m.ModuleBase = base;
    // ModuleSize is the file image's length, so a pointer up to base + discSize counts as local in
    // the relocation-site tests.
    m.ModuleSize = int64_t(discSize);
    m.ModuleName = L"synth.dll";
    m.ValidPE = true;
    m.INH64 = pe64 ? reinterpret_cast<PIMAGE_NT_HEADERS64>(disc) : nullptr;
    m.INH32 = pe64 ? nullptr : reinterpret_cast<PIMAGE_NT_HEADERS32>(disc);
    // The module owns this list until Detach deletes it, unless GetPatches frees it first and
    // leaves the pointer null, as the tests expect.
    m.Relocs = new TRelocList;
}

void Detach(TModule& m) {
    // After GetPatches Relocs is already null, and deleting a null pointer does nothing, so Detach
    // may follow either the walk alone or a full pass.
    delete m.Relocs;
    m.Relocs = nullptr;
}

std::vector<THook*> Hooks(const TProcess& p) {
    std::vector<THook*> r;
    // Collects the hook pointers in list order, so got[i] lines up with the reference runs, which
    // are found from low to high addresses.
    for (int32_t i = 0; i < p.HookList->Count(); ++i) r.push_back(p.HookList->GetItem(i));
    return r;
}

std::wstring Bytes(const uint8_t* p, size_t n) {
    std::wstring s;
    wchar_t t[4];
    // Each byte becomes two uppercase hex digits and a space, the last one included: {0x90, 0xCC}
    // gives "90 CC ". Four wide characters hold the three plus the terminator.
    for (size_t i = 0; i < n; ++i) {
        swprintf(t, 4, L"%02X ", p[i]);
        s += t;
    }
    return s;
}

std::wstring Hex(uint64_t v, int digits) {
    wchar_t t[32];
    // Zero-pads to at least digits characters and never cuts longer values: Hex(0x1000, 8) is
    // "00001000".
    swprintf(t, 32, L"%0*llX", digits, static_cast<unsigned long long>(v));
    return t;
}

// The fixture sets the scan's global switches before every test, because they are shared state
// that GetPatches and CompareReportChunk read, and tests such as
// WritableCodeSectionsFollowTheSetting change them.
class PatchTest : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        g_FindPatches = true;
        g_FindRelocHooks = true;
        g_ScanWritable = true;
        // A limit this large keeps runs of every length these tests build, so only
        // PatchLengthLimitAtItsBoundary, which sets its own value, exercises the limit.
        g_iPatchLen = 100000;
        // Clearing the callback means no question box is involved unless a test installs Answer.
        SetPackedQuestion(nullptr);
    }
    void TearDown() override {
        // Later tests start from a limit of 20, and the callback is cleared again so that Answer,
        // with its globals, never outlives the test that installed it.
        g_iPatchLen = 20;
        SetPackedQuestion(nullptr);
        SinkTest::TearDown();
    }
    // Counts the recorded log lines that are blue and contain part anywhere in their text. Each
    // test's expected count relies on sink starting from SinkTest::SetUp or on an explicit clear.
    size_t BlueLines(const std::wstring& part) {
        size_t n = 0;
        for (const auto& l : sink.lines)
            if (l.colour == clLogBlue && l.text.find(part) != std::wstring::npos) ++n;
        return n;
    }
};

// ---------------------------------------------------------------------------
// Directories and chunks
// ---------------------------------------------------------------------------

TDirList Dirs(std::initializer_list<std::pair<uint32_t, uint32_t>> l) {
    // Entries are appended in the order given, which may be unsorted. SelectSort then orders them
    // by VA, the order MakeChunks is fed in the real scan.
    TDirList d;
    for (auto [va, size] : l) {
        d.iListVA[d.num] = va;
        d.iListSize[d.num] = size;
        ++d.num;
    }
    SelectSort(d);
    return d;
}

// MakeChunks splits [va, va + size) into the stretches that no directory covers. Worked example:
// section 0x1000..0x4000 with directories 0x1200+0x100 and 0x2000+0x80 leaves 0x1000..0x1200,
// 0x1300..0x2000 and 0x2080..0x4000, which are sizes 0x200, 0xD00 and 0x1F80.
TEST(PatchChunks, ChunksCoverExactlyTheBytesNoDirectoryCovers) {
    struct Case {
        const char* name;
        uint32_t va, size;
        TDirList dirs;
        std::vector<std::pair<uint32_t, uint32_t>> chunks;
    };
    // Two cases test 32-bit overflow. 0x1800 + 0xFFFFF000 wraps, yet the directory must still
    // count as reaching past the section. 0xFFFFF000 + 0x1000 wraps to 0, yet the section must
    // still end after its 0x1000 bytes. Touching or overlapping directories produce no empty chunk
    // between them.
    const Case cases[] = {
        {"worked example", 0x1000, 0x3000, Dirs({{0x2000, 0x80}, {0x1200, 0x100}}),
         {{0x1000, 0x200}, {0x1300, 0xD00}, {0x2080, 0x1F80}}},
        {"no directory", 0x1000, 0x500, Dirs({}), {{0x1000, 0x500}}},
        {"section begins inside a directory", 0x1000, 0x1000, Dirs({{0xF00, 0x200}}), {{0x1100, 0xF00}}},
        {"directory reaches past the section", 0x1000, 0x1000, Dirs({{0x1800, 0x5000}}), {{0x1000, 0x800}}},
        {"one byte between two directories", 0x1000, 0x1000, Dirs({{0x1100, 0x100}, {0x1201, 0x10}}),
         {{0x1000, 0x100}, {0x1200, 0x1}, {0x1211, 0xDEF}}},
        {"directories touch", 0x1000, 0x1000, Dirs({{0x1100, 0x100}, {0x1200, 0x10}}),
         {{0x1000, 0x100}, {0x1210, 0xDF0}}},
        {"overlapping directories", 0x1000, 0x1000, Dirs({{0x1100, 0x300}, {0x1200, 0x10}}),
         {{0x1000, 0x100}, {0x1400, 0xC00}}},
        {"section behind every directory", 0x5000, 0x100, Dirs({{0x1000, 0x10}, {0x2000, 0x10}}), {{0x5000, 0x100}}},
        {"directory at the section's last byte", 0x1000, 0x100, Dirs({{0x10FF, 0x1}}), {{0x1000, 0xFF}}},
        {"directory ending past 4 GB", 0x1000, 0x1000, Dirs({{0x1800, 0xFFFFF000}}), {{0x1000, 0x800}}},
        {"section ending at 4 GB", 0xFFFFF000, 0x1000, Dirs({{0xFFFFF800, 0x10}}),
         {{0xFFFFF000, 0x800}, {0xFFFFF810, 0x7F0}}},
        {"empty section", 0x1000, 0, Dirs({{0x1000, 0x10}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TChunkList l = MakeChunks(c.va, c.size, c.dirs);
        // The count is asserted before the loop so a short list is never indexed past its end.
        ASSERT_EQ(size_t(l.iC), c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(l.ChunkedListVA[i], c.chunks[i].first) << i;
            EXPECT_EQ(l.ChunkedListSize[i], c.chunks[i].second) << i;
        }
    }
}

TEST(PatchChunks, SelectSortKeepsPairsTogether) {
    // Two entries share VA 0x1000. The expected sizes 1 then 4 show that each size moves with its
    // VA, and that these equal VAs keep their input order.
    TDirList d = Dirs({{0x3000, 3}, {0x1000, 1}, {0x2000, 2}, {0x1000, 4}});
    const uint32_t va[] = {0x1000, 0x1000, 0x2000, 0x3000};
    const uint32_t size[] = {1, 4, 2, 3};
    ASSERT_EQ(d.num, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.iListVA[i], va[i]);
        EXPECT_EQ(d.iListSize[i], size[i]);
    }
}

// ---------------------------------------------------------------------------
// A small PE image, both kinds: .text at $1000 (NOPs with pointers at the
// relocation sites), .rdata at $3000, .reloc at $4000.
// ---------------------------------------------------------------------------

struct TSynthPE {
    // Offsets in img are RVAs: file offsets and virtual addresses coincide, so one buffer serves
    // as both the file image and, after Loaded, the memory copy.
    static constexpr uint32_t kSize = 0x5000, kNt = 0x80, kText = 0x1000, kTextSize = 0x2000;
    static constexpr uint32_t kRdata = 0x3000, kReloc = 0x4000;

    bool x64;
    uint64_t imageBase;
    std::vector<uint8_t> img;
    // RVAs of the pointer-sized values that the relocation table names, in table order.
    std::vector<uint32_t> sites;
    // The byte count of the blocks WriteRelocs writes, which is 0 when the image has no relocation
    // table.
    uint32_t relocSize = 0;

    uint32_t Width() const { return x64 ? 8 : 4; }
    // The optional header follows the 4-byte signature and the 20-byte file header, so it sits at
    // kNt + 24.
    uint32_t OptOff() const { return kNt + 4 + sizeof(IMAGE_FILE_HEADER); }
    // 248 and 264 are 4 + 20 + the optional header's size with 16 directories: 224 for PE32 and
    // 240 for PE32+.
    uint32_t SecOff() const { return kNt + (x64 ? 264 : 248); }
    template <class T>
    T& At(uint32_t off) {
        // No bounds check is done. Callers keep off plus sizeof(T) inside img. A resize of img
        // invalidates references taken earlier.
        return *reinterpret_cast<T*>(img.data() + off);
    }
    IMAGE_DATA_DIRECTORY& Dir(int i) {
        // Each data directory entry is 8 bytes: an RVA followed by a size.
        return At<IMAGE_DATA_DIRECTORY>(OptOff() + (x64 ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                                        : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory)) +
                                        8 * i);
    }
    // Section headers are 40 bytes each and follow the optional header directly.
    IMAGE_SECTION_HEADER& Sec(int i) { return At<IMAGE_SECTION_HEADER>(SecOff() + 40 * i); }

    explicit TSynthPE(bool pe64, bool withRelocs = true)
        : x64(pe64), imageBase(pe64 ? 0x180000000ULL : 0x10000000ULL), img(kSize, 0) {
        At<IMAGE_DOS_HEADER>(0).e_magic = IMAGE_DOS_SIGNATURE;
        At<IMAGE_DOS_HEADER>(0).e_lfanew = kNt;
        At<DWORD>(kNt) = IMAGE_NT_SIGNATURE;
        auto& fh = At<IMAGE_FILE_HEADER>(kNt + 4);
        fh.Machine = pe64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
        fh.NumberOfSections = 3;
        // The loaders find the section table through this size, so it must match the optional
        // header that was written.
        fh.SizeOfOptionalHeader = WORD(pe64 ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32));
        if (pe64) {
            auto& oh = At<IMAGE_OPTIONAL_HEADER64>(OptOff());
            oh.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
            oh.ImageBase = imageBase;
            oh.SizeOfImage = kSize;
            oh.SizeOfHeaders = 0x400;
            oh.NumberOfRvaAndSizes = 16;
        } else {
            auto& oh = At<IMAGE_OPTIONAL_HEADER32>(OptOff());
            oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
            oh.ImageBase = uint32_t(imageBase);
            oh.SizeOfImage = kSize;
            oh.SizeOfHeaders = 0x400;
            oh.NumberOfRvaAndSizes = 16;
        }
        const struct {
            const char* name;
            uint32_t va, size, flags;
        } secs[] = {{".text", kText, kTextSize, IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ},
                    {".rdata", kRdata, 0x1000, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ},
                    {".reloc", kReloc, 0x1000, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ}};
        for (int i = 0; i < 3; ++i) {
            // Names are copied without a terminator. The zero-filled image leaves the rest of the
            // 8-byte Name field as zeros.
            std::memcpy(Sec(i).Name, secs[i].name, std::strlen(secs[i].name));
            Sec(i).VirtualAddress = secs[i].va;
            Sec(i).Misc.VirtualSize = secs[i].size;
            Sec(i).SizeOfRawData = secs[i].size;
            Sec(i).Characteristics = secs[i].flags;
        }
        // Every .text byte other than a pointer is 0x90. A single changed byte therefore stands
        // out, and the pointers are the only bytes a rebase alters.
        std::fill(img.begin() + kText, img.begin() + kText + kTextSize, uint8_t(0x90));
        // An exception table inside .text, the import address table in
        // .rdata, and a certificate table whose file offset falls on code.
        Dir(IMAGE_DIRECTORY_ENTRY_EXCEPTION) = {0x1800, 0x40};
        Dir(IMAGE_DIRECTORY_ENTRY_IAT) = {kRdata, 0x100};
        // The certificate table's address is a file offset that lands inside .text at 0x1200.
        // WhatIsComparedAroundDirectoriesSectionsAndTheCertificateOffset expects a change there to
        // be found, so it must not cut a hole in the compared code.
        Dir(IMAGE_DIRECTORY_ENTRY_SECURITY) = {0x1200, 0x100};

        // The third site is 0x1FF8 for PE32+ and 0x1FFC for PE32, so the pointer ends exactly at
        // the page boundary 0x2000. Three sites fall in page 0x1000 and two in page 0x2000; the
        // last, 0x2FF0, lies near .text's end.
        for (uint32_t rva : {0x1010u, 0x1100u, 0x1FF8u - Width() + 8u, 0x2400u, 0x2FF0u}) sites.push_back(rva);
        // Each site holds a distinct pointer into the image at its preferred base, such as
        // imageBase + 0x1010 for the second.
        for (size_t i = 0; i < sites.size(); ++i) Put(sites[i], imageBase + 0x1000 + 0x10 * i);
        if (withRelocs) WriteRelocs();
    }

    // Only Width() bytes are written, so for PE32 the value is truncated to its low 32 bits
    // (little-endian).
    void Put(uint32_t rva, uint64_t v) { std::memcpy(img.data() + rva, &v, Width()); }
    uint64_t Get(const uint8_t* p, uint32_t rva) const {
        uint64_t v = 0;
        // Reads Width() bytes into a zeroed 64-bit value, so a PE32 pointer comes back
        // zero-extended.
        std::memcpy(&v, p + rva, Width());
        return v;
    }

    void WriteRelocs() {
        // Each entry keeps the type in its top 4 bits and the offset within the page in its low
        // 12.
        const uint16_t type = x64 ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
        uint32_t pos = kReloc;
        for (uint32_t page : {0x1000u, 0x2000u}) {
            std::vector<uint16_t> e;
            for (uint32_t s : sites)
                if ((s & ~0xFFFu) == page) e.push_back(uint16_t((type << 12) | (s & 0xFFF)));
            // Padding keeps each block's size a multiple of 4. Page 0x1000's three entries become
            // four, so its block is 8 + 8 = 16 bytes. Page 0x2000's block is 8 + 4 = 12 bytes.
            if (e.size() % 2) e.push_back(0);  // type 0 pads the block
            auto& blk = At<IMAGE_BASE_RELOCATION>(pos);
            blk.VirtualAddress = page;
            blk.SizeOfBlock = DWORD(8 + 2 * e.size());
            std::memcpy(img.data() + pos + 8, e.data(), 2 * e.size());
            pos += blk.SizeOfBlock;
        }
        // With the blocks above, relocSize is 16 + 12 = 28.
        relocSize = pos - kReloc;
        Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC) = {kReloc, relocSize};
    }

    // The image as the loader leaves it at base.
    std::vector<uint8_t> Loaded(uint64_t base) const {
        std::vector<uint8_t> m = img;
        // Unsigned subtraction: a base below the preferred one wraps around, and adding the
        // wrapped delta still gives the right pointer modulo 2^64, or modulo 2^32 for PE32, since
        // only Width() bytes are stored back.
        const uint64_t delta = base - imageBase;
        for (uint32_t s : sites) {
            uint64_t v = Get(m.data(), s) + delta;
            std::memcpy(m.data() + s, &v, Width());
        }
        return m;
    }

    // Attach points the headers at the buffer's start; this moves them to kNt and the real section
    // table, and sets ModuleSize to the image size the headers describe.
    void AttachTo(TModule& m, uint8_t* disc, size_t discSize, uint8_t* mem, size_t memSize, int64_t base) const {
        Attach(m, disc, discSize, mem, memSize, base, x64);
        m.INH64 = x64 ? reinterpret_cast<PIMAGE_NT_HEADERS64>(disc + kNt) : nullptr;
        m.INH32 = x64 ? nullptr : reinterpret_cast<PIMAGE_NT_HEADERS32>(disc + kNt);
        m.SEC = reinterpret_cast<PIMAGE_SECTION_HEADER>(disc + SecOff());
        m.ModuleSize = kSize;
    }
};

// A synthetic module scanned whole: the file image and memory copy each
// between no-access pages.
struct TScan {
    // Members are built in declaration order, so pe and both guarded buffers exist before the
    // constructor body copies into them.
    TSynthPE pe;
    int64_t base;
    TGuarded disc, mem;
    TModule mod;
    TProcess proc;

    // A memSize below kSize gives a memory copy holding only the first memSize bytes of the loaded
    // image, so the scan must not read past it.
    TScan(TSynthPE p, int64_t b, size_t memSize = TSynthPE::kSize)
        : pe(std::move(p)), base(b), disc(TSynthPE::kSize), mem(memSize) {
        std::memcpy(disc.Data(), pe.img.data(), TSynthPE::kSize);
        const std::vector<uint8_t> loaded = pe.Loaded(uint64_t(b));
        // Only the shorter of the two lengths is copied; a memory buffer larger than the image
        // keeps freshly committed, zeroed pages past kSize.
        std::memcpy(mem.Data(), loaded.data(), std::min(memSize, loaded.size()));
        pe.AttachTo(mod, disc.Data(), disc.Size(), mem.Data(), mem.Size(), b);
        proc.b64 = pe.x64;
    }
    ~TScan() { Detach(mod); }
    // A full pass: the relocation walk rebases the file image, then code sections are compared
    // chunk by chunk and findings go to proc.HookList.
    void Run() { GetPatches(&proc, &mod, nullptr); }
    // The relocation walk alone, as GetPatches runs it; the sites stay in
    // mod.Relocs (GetPatches frees them when it returns).
    bool Walk() {
        // The walk gets the preferred base from the headers the test wrote and the actual base, so
        // their difference is the delta it applies. PE32 takes only the low 32 bits of the
        // preferred base. The walk writes rebased pointers into the file image, as
        // RebasingAddsTheFullDeltaAndLeavesUnwritableSitesAsTheyAre checks.
        return pe.x64 ? ChangeRelocOldx64(&mod, pe.imageBase, base)
                      : ChangeRelocOld(&mod, uint32_t(pe.imageBase), base);
    }
};

// A rebased clean image must compare equal to the loaded copy. That only holds if the walk adds
// the same delta at every site, wrapping at 32 bits for PE32, including a PE32 base above 4 GB.
TEST_F(PatchTest, CleanImagesGiveNoFindingsAndEverySiteIsRecorded) {
    struct Case {
        const char* name;
        bool x64;
        int64_t base;
    };
    const Case cases[] = {
        {"PE32+ moved", true, 0x7FF600000000LL},
        {"PE32+ at its preferred base", true, 0x180000000LL},
        {"PE32 moved", false, 0x00600000LL},
        {"PE32 at its preferred base", false, 0x10000000LL},
        {"PE32 above 4 GB", false, 0x300000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScan s(TSynthPE(c.x64), c.base);
        s.Run();
        EXPECT_EQ(s.proc.HookList->Count(), 0);
        EXPECT_EQ(s.mod.Relocs, nullptr);  // freed with the module's pass
        for (size_t i = 0; i < s.pe.sites.size(); ++i)
            EXPECT_EQ(s.pe.Get(s.disc.Data(), s.pe.sites[i]), s.pe.Get(s.mem.Data(), s.pe.sites[i]));
        // The whole file image, headers included, matching memory shows the pass rebased the file
        // copy in place.
        EXPECT_EQ(std::memcmp(s.disc.Data(), s.mem.Data(), TSynthPE::kSize), 0);
        // A second scan is needed because Run frees the relocation list before it returns.
        TScan w(TSynthPE(c.x64), c.base);
        EXPECT_TRUE(w.Walk());
        ASSERT_EQ(size_t(w.mod.Relocs->Count()), w.pe.sites.size());
        for (size_t i = 0; i < w.pe.sites.size(); ++i) {
            const TReloc r = w.mod.Relocs->GetItem(int32_t(i));
            // Sites are recorded in table order with the RVA and the VA at the actual base.
            EXPECT_EQ(r.RelocStartRVA, int64_t(w.pe.sites[i]));
            EXPECT_EQ(r.RelocStartVA, c.base + int64_t(w.pe.sites[i]));
        }
    }
}

TEST_F(PatchTest, WithoutARelocationTableNothingIsRecordedAndCodeIsStillCompared) {
    // Built at the preferred base with no .reloc directory, so nothing needs rebasing and the walk
    // has nothing to read.
    TScan s(TSynthPE(true, false), 0x180000000LL);
    s.mem.Data()[0x1500] = 0xCC;
    EXPECT_FALSE(s.Walk());
    EXPECT_EQ(s.mod.Relocs->Count(), 0);
    s.Run();
    // The file image is still exactly the synthetic image, so the pass wrote nothing into it.
    EXPECT_EQ(std::memcmp(s.disc.Data(), s.pe.img.data(), TSynthPE::kSize), 0);
    ASSERT_EQ(s.proc.HookList->Count(), 1);
    EXPECT_EQ(s.proc.HookList->GetItem(0)->dwVAStart, 0x180001500LL);
}

TEST_F(PatchTest, WhatIsComparedAroundDirectoriesSectionsAndTheCertificateOffset) {
    struct Case {
        const char* name;
        uint32_t rva;
        bool found;
    };
    const Case cases[] = {
        {"first byte of .text", 0x1000, true},
        {"byte before the exception table", 0x17FF, true},
        {"inside the exception table", 0x1820, false},
        {"byte after the exception table", 0x1840, true},
        {"at the certificate table's file offset", 0x1250, true},
        {"last byte of .text", 0x2FFF, true},
        {"in .rdata (no code)", 0x3500, false},
        {"in the headers", 0x300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScan s(TSynthPE(true), 0x180000000LL);
        // XOR with 1 changes exactly one byte whatever it held, giving a one-byte run.
        s.mem.Data()[c.rva] ^= 0x01;
        s.Run();
        ASSERT_EQ(s.proc.HookList->Count(), c.found ? 1 : 0);
        if (c.found) {
            // The exception table covers 0x1800..0x1840, so only a change there is passed over.
            // Headers and .rdata are outside every compared code section.
            EXPECT_EQ(s.proc.HookList->GetItem(0)->dwVAStart, 0x180000000LL + c.rva);
        }
    }
}

TEST_F(PatchTest, WritableCodeSectionsFollowTheSetting) {
    for (bool scanWritable : {true, false}) {
        SCOPED_TRACE(scanWritable);
        TSynthPE pe(true);
        // Adds the write flag to .text only, so the setting decides whether the sole code section
        // is compared.
        pe.Sec(0).Characteristics |= IMAGE_SCN_MEM_WRITE;
        TScan s(pe, 0x180000000LL);
        s.mem.Data()[0x1500] = 0xCC;
        g_ScanWritable = scanWritable;
        s.Run();
        // Restored before the assertion so that the next iteration and later code start from
        // SetUp's state.
        g_ScanWritable = true;
        EXPECT_EQ(s.proc.HookList->Count(), scanWritable ? 1 : 0);
    }
}

TEST_F(PatchTest, ASectionIsComparedOnlyAsFarAsBothImagesHoldIt) {
    // The loaders lay a section out over its VirtualSize, or over its
    // SizeOfRawData when VirtualSize is 0; a change at 0x1900 is found when
    // the extent reaches it.
    struct Case {
        const char* name;
        uint32_t rawSize, virtualSize, memSize;
        uint32_t extent;
        bool found;
    };
    const Case cases[] = {
        {"virtual size larger than the raw data", 0x800, 0x2000, TSynthPE::kSize, 0x2000, true},
        {"virtual size smaller than the raw data", 0x2000, 0x900, TSynthPE::kSize, 0x900, false},
        {"virtual size 0", 0x2000, 0, TSynthPE::kSize, 0x2000, true},
        {"virtual size 0 and short raw data", 0x800, 0, TSynthPE::kSize, 0x800, false},
        {"virtual size 0 and no raw data", 0, 0, TSynthPE::kSize, 0, false},
        {"past the image", 0x10000, 0x10000, TSynthPE::kSize, TSynthPE::kSize - 0x1000, true},
        {"virtual size 0, raw data past the image", 0x10000, 0, TSynthPE::kSize, TSynthPE::kSize - 0x1000, true},
        {"memory copy shorter", 0x2000, 0x2000, 0x1A00, 0xA00, true},
        {"memory copy ends before the section", 0x2000, 0x2000, 0x800, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSynthPE pe(true);
        pe.Sec(0).SizeOfRawData = c.rawSize;
        pe.Sec(0).Misc.VirtualSize = c.virtualSize;
        TScan s(pe, 0x180000000LL, c.memSize);
        // Worked examples: the memory copy of 0x1A00 bytes leaves 0x1A00 - 0x1000 = 0xA00 of
        // .text; a raw size of 0x10000 is clipped to the image's end, kSize - 0x1000 = 0x4000; a
        // copy of 0x800 bytes ends before .text begins, giving 0.
        EXPECT_EQ(SectionExtent(s.mod, pe.Sec(0)), c.extent);
        // The byte is changed only when the memory copy holds RVA 0x1900.
        if (c.memSize > 0x1900) s.mem.Data()[0x1900] = 0xCC;
        s.Run();  // must stay inside both buffers
        ASSERT_EQ(s.proc.HookList->Count(), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(s.proc.HookList->GetItem(0)->dwVAStart, 0x180001900LL);
        }
    }
}

TEST_F(PatchTest, AnUnreadableSectionHeaderEndsTheWalkWithOneLine) {
    // The section table is placed so that only three of five headers lie in
    // the view.
    TSynthPE pe(true);
    // 3 * 40 bytes before the image's end leaves room for exactly three 40-byte headers, so
    // headers four and five would lie past the file image's last byte and into the guard page.
    const uint32_t table = TSynthPE::kSize - 3 * 40;
    std::memcpy(pe.img.data() + table, pe.img.data() + pe.SecOff(), 3 * 40);
    pe.At<IMAGE_FILE_HEADER>(TSynthPE::kNt + 4).NumberOfSections = 5;
    TScan s(pe, 0x180000000LL);
    // AttachTo pointed SEC at the original table; the scan is made to use the copy at the end of
    // the view.
    s.mod.SEC = reinterpret_cast<PIMAGE_SECTION_HEADER>(s.disc.Data() + table);
    s.mem.Data()[0x1500] = 0xCC;
    s.Run();
    // The three readable headers are still walked, so the change in .text is found; the test then
    // expects exactly one blue line about the early end.
    EXPECT_EQ(s.proc.HookList->Count(), 1);
    EXPECT_EQ(BlueLines(L"[uPatches]::GetPatches() did not end correctly."), 1u);
}

// ---------------------------------------------------------------------------
// The relocation walk
// ---------------------------------------------------------------------------

TEST_F(PatchTest, RelocationWalkIsBoundedByTheDirectoryBlocksAndImage) {
    struct Case {
        const char* name;
        bool x64;
        // Changes the image; returns the sites that must be recorded.
        std::vector<uint32_t> (*damage)(TSynthPE&);
    };
    const Case cases[] = {
        {"directory size ends after the first block", true,
         [](TSynthPE& pe) {
             // The first block is 16 bytes, so a directory of that size holds only page 0x1000's
             // three sites.
             pe.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size = pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc).SizeOfBlock;
             return std::vector<uint32_t>{pe.sites[0], pe.sites[1], pe.sites[2]};
         }},
        {"directory size cuts the second block", false,
         [](TSynthPE& pe) {
             // A size of 26 ends inside the second block. That block starts at 16 with its entries
             // at 24 and 26, so the entry at 24 (site 0x2400) is read and the one at 26 is not.
             pe.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size = pe.relocSize - 2;
             return std::vector<uint32_t>{pe.sites[0], pe.sites[1], pe.sites[2], pe.sites[3]};
         }},
        {"block larger than the bytes left", true,
         [](TSynthPE& pe) {
             auto& b2 = pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc +
                                                     pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc).SizeOfBlock);
             // The second block claims far more bytes than the directory holds. All five sites are
             // still expected, so a block is cut at the directory's end rather than dropped.
             b2.SizeOfBlock = 0xFFFFFFF0;
             return pe.sites;
         }},
        {"block address 0 ends the walk", true,
         [](TSynthPE& pe) {
             // A block at address 0 ends the walk before any entry is read, so the second block is
             // never reached either.
             pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc).VirtualAddress = 0;
             return std::vector<uint32_t>{};
         }},
        {"block size below 8 ends the walk", false,
         [](TSynthPE& pe) {
             // Anything under 8 bytes cannot hold the block header itself, and the walk stops
             // there.
             pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc).SizeOfBlock = 6;
             return std::vector<uint32_t>{};
         }},
        {"sites past the image are not recorded", true,
         [](TSynthPE& pe) {
             // The first block now names page 0x5000, which is past the 0x5000-byte image. Its
             // sites are skipped, but the walk goes on to the second block.
             pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc).VirtualAddress = TSynthPE::kSize;
             return std::vector<uint32_t>{pe.sites[3], pe.sites[4]};
         }},
        {"a site reaching past the image's end is not recorded", true,
         [](TSynthPE& pe) {
             const uint32_t b2 = TSynthPE::kReloc + pe.At<IMAGE_BASE_RELOCATION>(TSynthPE::kReloc).SizeOfBlock;
             pe.At<IMAGE_BASE_RELOCATION>(b2).VirtualAddress = TSynthPE::kSize - 0x1000;
             auto* e = reinterpret_cast<uint16_t*>(pe.img.data() + b2 + 8);
             // The second block now names page 0x4000. Its first entry, offset 0x400, gives
             // 0x4400, which fits. The second, offset 0xFFC, gives 0x4FFC, whose 8 bytes would
             // pass 0x5000.
             e[1] = uint16_t((IMAGE_REL_BASED_DIR64 << 12) | 0xFFC);
             return std::vector<uint32_t>{pe.sites[0], pe.sites[1], pe.sites[2], TSynthPE::kSize - 0x1000 + 0x400};
         }},
        {"directory past the image", false,
         [](TSynthPE& pe) {
             // The directory starts 4 bytes before the image's end and claims 0x100 bytes, so no
             // block header fits inside the image.
             pe.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC) = {TSynthPE::kSize - 4, 0x100};
             return std::vector<uint32_t>{};
         }},
        {"wrong site types are passed over", true,
         [](TSynthPE& pe) {
             auto* e = reinterpret_cast<uint16_t*>(pe.img.data() + TSynthPE::kReloc + 8);
             // A 32-bit entry type in a PE32+ table is passed over, so only the other four sites
             // are recorded.
             e[0] = uint16_t((IMAGE_REL_BASED_HIGHLOW << 12) | (e[0] & 0xFFF));
             return std::vector<uint32_t>(pe.sites.begin() + 1, pe.sites.end());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSynthPE pe(c.x64);
        const std::vector<uint32_t> expect = c.damage(pe);
        // Both bases differ from the preferred ones, so the walk has a nonzero delta to apply.
        TScan s(pe, c.x64 ? 0x7FF600000000LL : 0x00600000LL);
        // Only what the walk records is checked here; its return value is not.
        s.Walk();
        ASSERT_EQ(size_t(s.mod.Relocs->Count()), expect.size());
        for (size_t i = 0; i < expect.size(); ++i)
            EXPECT_EQ(s.mod.Relocs->GetItem(int32_t(i)).RelocStartRVA, int64_t(expect[i])) << i;
    }
}

TEST_F(PatchTest, RebasingAddsTheFullDeltaAndLeavesUnwritableSitesAsTheyAre) {
    struct Case {
        const char* name;
        bool x64;
        int64_t base;
    };
    const Case cases[] = {
        {"PE32+ above 4 GB", true, 0x7FF612340000LL},
        {"PE32+ below its base", true, 0x10000LL},
        {"PE32 moved up", false, 0x70000000LL},
        {"PE32 above 4 GB", false, 0x500010000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSynthPE pe(c.x64);
        // One guarded buffer serves as both file and memory image, so the walk's writes are
        // checked in the same bytes it reads.
        TGuarded disc(TSynthPE::kSize);
        std::memcpy(disc.Data(), pe.img.data(), TSynthPE::kSize);
        TModule m;
        pe.AttachTo(m, disc.Data(), disc.Size(), disc.Data(), disc.Size(), c.base);
        // The last site's page becomes read-only.
        DWORD old;
        const uint32_t roSite = pe.sites.back();
        // The 0x5000-byte buffer starts page-aligned (see TGuarded), so the RVA page 0x2000 is one
        // memory page. Both sites 0x2400 and 0x2FF0 lie on it.
        uint8_t* roPage = reinterpret_cast<uint8_t*>(uintptr_t(disc.Data() + roSite) & ~uintptr_t(0xFFF));
        ASSERT_TRUE(VirtualProtect(roPage, 1, PAGE_READONLY, &old));
        const bool r = c.x64 ? ChangeRelocOldx64(&m, pe.imageBase, c.base)
                             : ChangeRelocOld(&m, uint32_t(pe.imageBase), c.base);
        // Failing to write some sites still counts as a completed walk.
        EXPECT_TRUE(r);
        VirtualProtect(roPage, 1, PAGE_READWRITE, &old);
        const std::vector<uint8_t> want = pe.Loaded(uint64_t(c.base));
        // Every site is recorded, including those whose write failed.
        ASSERT_EQ(size_t(m.Relocs->Count()), pe.sites.size());
        for (size_t i = 0; i < pe.sites.size(); ++i) {
            const uint32_t s = pe.sites[i];
            EXPECT_EQ(m.Relocs->GetItem(int32_t(i)).RelocStartVA, c.base + int64_t(s));
            const bool onRoPage = (s & ~0xFFFu) == (roSite & ~0xFFFu);
            // The expected value at each site is the file value on the read-only page, and the
            // fully rebased value everywhere else.
            EXPECT_EQ(pe.Get(disc.Data(), s), onRoPage ? pe.Get(pe.img.data(), s) : pe.Get(want.data(), s)) << i;
        }
        Detach(m);
    }
}

// A relocation table of 16 MB whose one huge block per page lists the same
// five sites over and over: each listing is applied (as the loader applies
// it), each site is recorded once, the list stays a few kilobytes, and a
// changed pointer at a site is still the one relocation hook.
TEST_F(PatchTest, AHugeBlockOfRepeatedSitesKeepsOneRecordPerSite) {
    // Page 0x1000 gets 3 × 1,600,000 entries and page 0x2000 gets 2 × 1,600,000. At 2 bytes each
    // that is 9,600,008 and 6,400,008 bytes with headers, about 16 MB in all. Both counts are
    // even, so no padding entry is needed.
    constexpr uint32_t kRepeats = 1600000;  // listings of each site
    struct Case {
        const char* name;
        bool x64;
        int64_t base;
        bool hooked;
    };
    const Case cases[] = {
        {"PE32+ clean", true, 0x7FF600000000LL, false},
        {"PE32+ hooked", true, 0x7FF600000000LL, true},
        {"PE32 clean", false, 0x00600000LL, false},
        {"PE32 hooked", false, 0x00600000LL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSynthPE pe(c.x64, false);
        const uint16_t type = c.x64 ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
        std::vector<uint8_t> table;
        for (uint32_t page : {0x1000u, 0x2000u}) {
            std::vector<uint16_t> e;
            for (uint32_t r = 0; r < kRepeats; ++r)
                for (uint32_t site : pe.sites)
                    if ((site & ~0xFFFu) == page) e.push_back(uint16_t((type << 12) | (site & 0xFFF)));
            // The block header is VirtualAddress then SizeOfBlock; 8 + 2 × 4,800,000 still fits
            // the 32-bit size field.
            IMAGE_BASE_RELOCATION blk{page, DWORD(8 + 2 * e.size())};
            const size_t at = table.size();
            table.resize(at + blk.SizeOfBlock);
            std::memcpy(table.data() + at, &blk, 8);
            std::memcpy(table.data() + at + 8, e.data(), 2 * e.size());
        }
        // The image grows by the table and is rounded up to a whole page, so the guarded buffers
        // fit it exactly.
        const uint32_t size = uint32_t((TSynthPE::kSize + table.size() + 0xFFF) & ~size_t(0xFFF));
        pe.img.resize(size, 0);
        std::memcpy(pe.img.data() + TSynthPE::kSize, table.data(), table.size());
        // The table lies past the original 0x5000 bytes, and SizeOfImage is raised below so the
        // walk's image bounds reach it.
        pe.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC) = {TSynthPE::kSize, DWORD(table.size())};
        if (c.x64)
            pe.At<IMAGE_OPTIONAL_HEADER64>(pe.OptOff()).SizeOfImage = size;
        else
            pe.At<IMAGE_OPTIONAL_HEADER32>(pe.OptOff()).SizeOfImage = size;

        // The loader's image: every listing adds the delta once more.
        std::vector<uint8_t> loaded = pe.img;
        const uint64_t delta = uint64_t(c.base) - pe.imageBase;
        for (uint32_t site : pe.sites) {
            // Repeated listings are applied again each time, so every site gains delta × kRepeats,
            // wrapping at 64 bits (or 32 for PE32, where only Width() bytes are stored).
            const uint64_t v = pe.Get(loaded.data(), site) + delta * kRepeats;
            std::memcpy(loaded.data() + site, &v, pe.Width());
        }
        const uint32_t hookedSite = pe.sites[1];
        // Flipping one bit in the site's lowest byte makes the memory pointer differ from the
        // rebased file pointer, which is the hook to be found.
        if (c.hooked) loaded[hookedSite] ^= 0x40;

        // The walk alone is checked first, then a full pass, each on fresh copies of the image,
        // because the walk rewrites the file buffer.
        for (bool walkOnly : {true, false}) {
            TGuarded disc(size), mem(size);
            std::memcpy(disc.Data(), pe.img.data(), size);
            std::memcpy(mem.Data(), loaded.data(), size);
            TModule m;
            TProcess p;
            p.b64 = c.x64;
            pe.AttachTo(m, disc.Data(), disc.Size(), mem.Data(), mem.Size(), c.base);
            // AttachTo set ModuleSize to kSize; the enlarged image must be covered.
            m.ModuleSize = size;
            if (walkOnly) {
                EXPECT_TRUE(c.x64 ? ChangeRelocOldx64(&m, pe.imageBase, c.base)
                                  : ChangeRelocOld(&m, uint32_t(pe.imageBase), c.base));
                ASSERT_EQ(size_t(m.Relocs->Count()), pe.sites.size());
                for (size_t i = 0; i < pe.sites.size(); ++i)
                    EXPECT_EQ(m.Relocs->GetItem(int32_t(i)).RelocStartVA, c.base + int64_t(pe.sites[i]));
                // Five distinct sites must not hold millions of records, so repeated listings of a
                // site are kept once.
                EXPECT_LE(m.Relocs->HeldBytes(), size_t(4096));
                for (uint32_t site : pe.sites) {
                    const uint64_t flip = site == hookedSite && c.hooked ? 0x40 : 0;
                    // The rebased file value equals the loader's value, except for the flipped bit
                    // at the hooked site.
                    EXPECT_EQ(pe.Get(disc.Data(), site), pe.Get(loaded.data(), site) ^ flip);
                }
            } else {
                GetPatches(&p, &m, nullptr);
                EXPECT_EQ(m.Relocs, nullptr);
                ASSERT_EQ(p.HookList->Count(), c.hooked ? 1 : 0);
                if (c.hooked) {
                    const THook& h = *p.HookList->GetItem(0);
                    // Either relocation kind is accepted, since where the hooked value points
                    // depends on delta × kRepeats.
                    EXPECT_TRUE(h._Type == htRelocLocal || h._Type == htRelocIntermodular);
                    EXPECT_EQ(h.dwVAStart, c.base + int64_t(hookedSite));
                    // Original is the correctly rebased value (loaded has the flip, so XOR removes
                    // it), and dwVAEnd is the changed pointer in memory.
                    EXPECT_EQ(uint64_t(h.Original), pe.Get(loaded.data(), hookedSite) ^ 0x40);
                    EXPECT_EQ(uint64_t(h.dwVAEnd), pe.Get(loaded.data(), hookedSite));
                }
            }
            Detach(m);
        }
    }
}

TEST_F(PatchTest, NoRelocationDirectoryLeavesTheImageAlone) {
    TSynthPE pe(false, false);
    TGuarded disc(TSynthPE::kSize);
    std::memcpy(disc.Data(), pe.img.data(), TSynthPE::kSize);
    TModule m;
    pe.AttachTo(m, disc.Data(), disc.Size(), disc.Data(), disc.Size(), 0x00700000);
    // The base differs from the preferred one, yet without a directory the walk reports failure
    // and writes nothing.
    EXPECT_FALSE(ChangeRelocOld(&m, uint32_t(pe.imageBase), 0x00700000));
    EXPECT_EQ(m.Relocs->Count(), 0);
    EXPECT_EQ(std::memcmp(disc.Data(), pe.img.data(), TSynthPE::kSize), 0);
    Detach(m);
}

TEST_F(PatchTest, DirectoryListSkipsTheCertificateTableAndEmptyEntries) {
    TSynthPE pe(true);
    // Entry i gets VA 0x4000 - 0x100·i and size 0x10 + i, so each VA identifies its index and the
    // size check proves pairs stayed together.
    for (int i = 0; i < 16; ++i) pe.Dir(i) = {uint32_t(0x4000 - 0x100 * i), uint32_t(0x10 + i)};
    // Directory 7 has a size of 0 and directory 9 an address of 0; both are left out.
    pe.Dir(7) = {0x2000, 0};
    pe.Dir(9) = {0, 0x10};
    TModule m;
    pe.AttachTo(m, pe.img.data(), pe.img.size(), pe.img.data(), pe.img.size(), 0x180000000LL);
    const TDirList d = SortDirectoryEntries(m);
    // 16 entries minus the two empty ones minus the certificate table (index 4) leaves 13.
    ASSERT_EQ(d.num, 13);
    for (int i = 1; i < d.num; ++i) EXPECT_LT(d.iListVA[i - 1], d.iListVA[i]);
    for (int i = 0; i < d.num; ++i) {
        // Recovers the index from the VA. For example VA 0x3D00 gives idx 3, whose size must be
        // 0x13.
        const uint32_t idx = (0x4000 - d.iListVA[i]) / 0x100;
        EXPECT_NE(idx, 4u);
        EXPECT_EQ(d.iListSize[i], 0x10 + idx);
    }
    // Entries beyond NumberOfRvaAndSizes are not there.
    pe.At<IMAGE_OPTIONAL_HEADER64>(pe.OptOff()).NumberOfRvaAndSizes = 3;
    // Only directories 0 to 2 are read now; none of them is excluded, so all three remain.
    EXPECT_EQ(SortDirectoryEntries(m).num, 3);
    Detach(m);
}

// ---------------------------------------------------------------------------
// Chunk comparison against a byte-by-byte reference
// ---------------------------------------------------------------------------

struct TRefRun {
    // One run of differing bytes: its offset from the chunk start and its length.
    uint32_t start, len;
};

// Every run of differing bytes of [0, n), one still open at the end included.
std::vector<TRefRun> ReferenceRuns(const uint8_t* disc, const uint8_t* mem, uint32_t n) {
    std::vector<TRefRun> r;
    // Scans byte by byte; each run ends at the first equal byte or at n. Example: disc 90 90 90
    // and mem 90 91 92 give one run {1, 2}.
    for (uint32_t i = 0; i < n;) {
        if (disc[i] == mem[i]) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j < n && disc[j] != mem[j]) ++j;
        r.push_back({i, j - i});
        i = j;
    }
    return r;
}

TEST_F(PatchTest, ChunkComparisonMatchesAByteByByteReference) {
    // File bytes are NOPs and changed bytes one-byte exchanges, so every run
    // stays a custom patch of its own length at its own address.
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<std::pair<uint32_t, uint32_t>> changed;  // start, length (may pass the chunk end)
    };
    std::vector<Case> cases = {
        {"nothing changed", 200, {}},
        {"size 0", 0, {{0, 4}}},
        {"run at the head", 200, {{0, 3}}},
        {"run from the head into the body", 200, {{10, 12}}},
        {"runs in the middle", 200, {{50, 7}, {60, 1}, {62, 1}}},
        {"run across a block boundary", 200, {{79, 3}}},
        {"run over whole blocks", 200, {{32, 64}}},
        {"run reaching the last byte", 200, {{195, 5}}},
        {"run across the chunk end", 200, {{197, 8}}},
        {"whole chunk", 200, {{0, 200}}},
        {"chunk shorter than its head", 5, {{2, 3}}},
        {"one byte chunk", 1, {{0, 1}}},
        {"exactly one block", 16, {{15, 1}}},
        {"block plus one", 17, {{16, 1}}},
    };
    // A fixed seed makes the random cases the same on every run.
    std::mt19937 rng(20261214);
    for (int k = 0; k < 8; ++k) {
        Case c{"random", 64 + uint32_t(rng() % 400), {}};
        const int runs = 1 + int(rng() % 30);
        // Starts may lie up to 7 bytes past the chunk, and runs may cross its end; only bytes
        // inside the chunk may be reported.
        for (int r = 0; r < runs; ++r) c.changed.push_back({uint32_t(rng() % (c.size + 8)), 1 + uint32_t(rng() % 9)});
        cases.push_back(c);
    }
    const int64_t base = 0x140000000LL;
    for (const Case& c : cases) {
        // Each case runs with the chunk starting at all 16 positions modulo 16, so the head, the
        // 16-byte body and the tail are each exercised at every alignment.
        for (uint32_t align = 0; align < 16; ++align) {
            SCOPED_TRACE(std::string(c.name) + " align " + std::to_string(align));
            // 64 spare bytes leave room for off (at most 15) and for changes past the chunk's end.
            const size_t total = c.size + 64;
            // The extra 7 bytes put mem.Data() 7 bytes lower modulo 16 than disc.Data(), so the
            // two copies are never aligned alike.
            TGuarded disc(total), mem(total + 7);
            // The chunk's start in the file image lies at align modulo 16.
            const uint32_t off = uint32_t((align + 16 - uintptr_t(disc.Data()) % 16) % 16);
            std::fill(disc.Data(), disc.Data() + total, uint8_t(0x90));
            std::fill(mem.Data(), mem.Data() + total, uint8_t(0x90));
            for (auto [s, n] : c.changed)
                for (uint32_t i = s; i < s + n && off + i < total; ++i) mem.Data()[off + i] = uint8_t(0x91 + i % 7);
            TModule m;
            TProcess p;
            p.b64 = true;
            Attach(m, disc.Data(), total, mem.Data(), total, base, true);
            // The memory chunk comes before the file chunk, and off is the chunk's RVA, so
            // findings get VA base + off + start.
            CompareReportChunk(&p, &m, nullptr, mem.Data() + off, disc.Data() + off, off, c.size);

            // The reference looks only at the chunk's c.size bytes, so a run crossing the end is
            // expected cut at the end.
            const auto want = ReferenceRuns(disc.Data() + off, mem.Data() + off, c.size);
            const auto got = Hooks(p);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                const THook& h = *got[i];
                const int64_t va = base + off + want[i].start;
                EXPECT_EQ(h._Type, htMemory);
                EXPECT_EQ(h.dwVAStart, va) << i;
                EXPECT_EQ(h.dwSize, want[i].len) << i;
                EXPECT_EQ(h.sPatchType, L"Custom Patch [" + std::to_wstring(want[i].len) + L" Bytes]");
                EXPECT_EQ(h.sOrgInstr, Bytes(disc.Data() + off + want[i].start, want[i].len));
                EXPECT_EQ(h.sNewInstr, Bytes(mem.Data() + off + want[i].start, want[i].len));
                // Without a target the finding's info is just its VA in brackets, with 16 digits
                // since p.b64 is set.
                EXPECT_EQ(h.sredInfo, L"[0x" + Hex(uint64_t(va), 16) + L"]");
                EXPECT_EQ(h.OwnerModule, nullptr);
            }
            Detach(m);
        }
    }
}

TEST_F(PatchTest, PatchLengthLimitAtItsBoundary) {
    struct Case {
        int32_t patchLen;
        uint32_t run;
        bool kept;
    };
    // A run is kept only when its length is at most the limit: 20 of 20 and 14 of 14 stay, 21 is
    // dropped, and a limit of 0 or -1 drops even one byte.
    const Case cases[] = {{20, 20, true}, {20, 21, false}, {20, 1, true}, {0, 1, false}, {-1, 1, false}, {14, 14, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.patchLen) + "/" + std::to_string(c.run));
        // Plain vectors suffice here, since only the limit is under test and the chunk is the
        // whole buffer.
        std::vector<uint8_t> disc(256, 0x90), mem(256, 0x90);
        std::fill(mem.begin() + 100, mem.begin() + 100 + c.run, uint8_t(0x93));
        TModule m;
        TProcess p;
        p.b64 = true;
        Attach(m, disc.data(), disc.size(), mem.data(), mem.size(), 0x140000000LL, true);
        g_iPatchLen = c.patchLen;
        CompareReportChunk(&p, &m, nullptr, mem.data(), disc.data(), 0, 256);
        EXPECT_EQ(p.HookList->Count(), c.kept ? 1 : 0);
        Detach(m);
    }
}

// ---------------------------------------------------------------------------
// Runs at relocation sites
// ---------------------------------------------------------------------------

TEST_F(PatchTest, RunsNextToAndAcrossRelocationSites) {
    const int64_t base = 0x7FF700000000LL;
    const uint32_t site = 0x40;
    struct Case {
        const char* name;
        bool pe64;
        uint32_t from, len;      // changed bytes, from the chunk start
        uint64_t memValue;       // the pointer in memory (file: base + $1000)
        bool reloc;              // a relocation finding (else an inline patch)
        THookType type;
    };
    // With ModuleSize 0x200 from Attach, the file pointer base + 0x1000 lies outside the module,
    // so a change that keeps it out of range counts as intermodular.
    const uint64_t fileValue = uint64_t(base) + 0x1000;
    // A run starting at the site's first, second or third byte is reported as a relocation
    // finding. One starting at the fourth byte, or before the site, stays an inline patch. base +
    // 0x200 is still local and base + 0x201 is not.
    const Case cases[] = {
        {"run at the site's first byte", true, site, 2, 0, true, htRelocIntermodular},
        {"run at the site's second byte", true, site + 1, 1, 0, true, htRelocIntermodular},
        {"run at the site's third byte", true, site + 2, 3, 0, true, htRelocIntermodular},
        {"run at the site's fourth byte", true, site + 3, 1, 0, false, htMemory},
        {"run ending just before the site", true, site - 3, 3, 0, false, htMemory},
        {"run across the site's start", true, site - 2, 4, 0, false, htMemory},
        {"pointer into another module", true, site, 8, 0x7FFE12345678ULL, true, htRelocIntermodular},
        {"pointer to the module's end", true, site, 8, uint64_t(base) + 0x200, true, htRelocLocal},
        {"pointer one past the module's end", true, site, 8, uint64_t(base) + 0x201, true, htRelocIntermodular},
        {"PE32 pointer into another module", false, site, 4, 0x77341234, true, htRelocIntermodular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t w = c.pe64 ? 8 : 4;
        // PE32 sites hold the low 32 bits of the same value.
        const uint64_t fv = c.pe64 ? fileValue : uint32_t(fileValue);
        std::vector<uint8_t> disc(0x200, 0x90), mem;
        std::memcpy(disc.data() + site, &fv, w);
        mem = disc;
        // XOR with 0x5A changes every byte in the run; memValue, when nonzero, then overwrites the
        // whole pointer.
        for (uint32_t i = c.from; i < c.from + c.len; ++i) mem[i] = uint8_t(mem[i] ^ 0x5A);
        if (c.memValue) std::memcpy(mem.data() + site, &c.memValue, w);
        TModule m;
        TProcess p;
        p.b64 = c.pe64;
        Attach(m, disc.data(), disc.size(), mem.data(), mem.size(), base, c.pe64);
        TReloc r;
        r.RelocStartRVA = site;
        r.RelocStartVA = base + site;
        // One record stands in for what the relocation walk would have left in the list.
        m.Relocs->Add(r);
        CompareReportChunk(&p, &m, nullptr, mem.data(), disc.data(), 0, uint32_t(disc.size()));
        ASSERT_EQ(p.HookList->Count(), 1);
        const THook& h = *p.HookList->GetItem(0);
        EXPECT_EQ(h._Type, c.type);
        // A relocation finding carries the file pointer as Original and the memory pointer as
        // dwVAEnd, with no instruction texts; its info text begins with both values, 16 or 8
        // digits wide by bitness.
        if (c.reloc) {
            uint64_t mv = 0;
            std::memcpy(&mv, mem.data() + site, w);
            EXPECT_EQ(h.dwVAStart, base + site);
            EXPECT_EQ(h.Original, int64_t(fv));
            EXPECT_EQ(h.dwVAEnd, int64_t(mv));
            EXPECT_TRUE(h.sOrgInstr.empty());
            EXPECT_TRUE(h.sNewInstr.empty());
            const std::wstring prefix = c.pe64 ? L"0x" + Hex(fv, 16) + L" => [0x" + Hex(mv, 16) + L"] :: "
                                               : L"0x" + Hex(fv, 8) + L" => [0x" + Hex(mv, 8) + L"] :: ";
            EXPECT_EQ(h.sredInfo.substr(0, prefix.size()), prefix);
        }
        Detach(m);
    }
}

TEST_F(PatchTest, ARelocationSiteWhoseFileValueIsZeroGivesNoFinding) {
    std::vector<uint8_t> disc(0x100, 0x90), mem;
    // The site holds zero in the file, yet memory differs at it. The test expects no finding of
    // any kind, not even an inline patch.
    std::memset(disc.data() + 0x40, 0, 8);
    mem = disc;
    mem[0x40] = 0x11;
    TModule m;
    TProcess p;
    p.b64 = true;
    Attach(m, disc.data(), disc.size(), mem.data(), mem.size(), 0x140000000LL, true);
    TReloc r;
    r.RelocStartRVA = 0x40;
    r.RelocStartVA = 0x140000040LL;
    m.Relocs->Add(r);
    CompareReportChunk(&p, &m, nullptr, mem.data(), disc.data(), 0, 0x100);
    EXPECT_EQ(p.HookList->Count(), 0);
    Detach(m);
}

// ---------------------------------------------------------------------------
// The packed-module question
// ---------------------------------------------------------------------------

int gAnswer = 0;
// Count of calls to Answer; the tests check that the question is asked once or never.
int gAsked = 0;
std::wstring gText, gCaption;
UINT gType = 0;
// Records what the scan would show in a message box and returns the preset answer. 0 and -1 stand
// for no box being shown.
int Answer(const std::wstring& text, const std::wstring& caption, UINT type) {
    ++gAsked;
    gText = text;
    gCaption = caption;
    gType = type;
    return gAnswer;
}

TEST_F(PatchTest, PackedModuleQuestion) {
    // 600 body runs of 8 bytes (one per 32 bytes, block-aligned): the count
    // passes 4096 with the 513th run, so the 514th asks.
    struct Case {
        const char* name;
        int answer;
        int findings;
        bool ignore, set;
        size_t lines;
    };
    const Case cases[] = {
        {"no", IDNO, 513, true, false, 0},
        {"yes", IDYES, 600, false, true, 0},
        {"no box", 0, 600, false, true, 1},
        {"no box, -1", -1, 600, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.lines.clear();
        const size_t n = 600 * 32 + 64;
        TGuarded disc(n), mem(n);
        // Puts the chunk's start on a 16-byte boundary, so each run at offset 16 within its 32
        // bytes fills half a block.
        const uint32_t off = uint32_t((16 - uintptr_t(disc.Data()) % 16) % 16);
        std::fill(disc.Data(), disc.Data() + n, uint8_t(0x90));
        std::fill(mem.Data(), mem.Data() + n, uint8_t(0x90));
        for (int r = 0; r < 600; ++r) std::fill(mem.Data() + off + 32 * r + 16, mem.Data() + off + 32 * r + 24, uint8_t(0x92));
        TModule m;
        TProcess p;
        p.b64 = true;
        Attach(m, disc.Data(), n, mem.Data(), n, 0x140000000LL, true);
        gAnswer = c.answer;
        gAsked = 0;
        SetPackedQuestion(Answer);
        // Counting is per module (ipCount), so the second call below keeps the total from the
        // first.
        CompareReportChunk(&p, &m, nullptr, mem.Data() + off, disc.Data() + off, off, 600 * 32);
        EXPECT_EQ(gAsked, 1);
        EXPECT_EQ(gText, L"synth.dll seems to be packed. A scan returned over 4 KB of patches so far. Continue "
                         L"scanning (can take up a long time)?");
        EXPECT_EQ(gCaption, L"Warning");
        EXPECT_EQ(gType, UINT(MB_YESNO | MB_ICONINFORMATION));
        EXPECT_EQ(p.HookList->Count(), c.findings);
        EXPECT_EQ(m.ipIgnore, c.ignore);
        EXPECT_EQ(m.ipSet, c.set);
        EXPECT_EQ(BlueLines(L"synth.dll seems to be packed"), c.lines);
        // A later chunk: nothing after No (not even a relocation hook), no
        // second question otherwise.
        TReloc r;
        r.RelocStartRVA = off + 4;
        r.RelocStartVA = 0x140000000LL + off + 4;
        m.Relocs->Add(r);
        // The file byte at a recorded site now differs from memory, which would give a relocation
        // finding if scanning were still on.
        disc.Data()[off + 4] = 0x11;
        const int before = p.HookList->Count();
        CompareReportChunk(&p, &m, nullptr, mem.Data() + off, disc.Data() + off, off, 600 * 32);
        EXPECT_EQ(gAsked, 1);
        // After No even the relocation site is passed over; otherwise exactly one more finding
        // appears and Answer is not called again.
        EXPECT_EQ(p.HookList->Count(), c.ignore ? before : before + 1);
        Detach(m);
    }
}

TEST_F(PatchTest, ExactlyTheLimitAsksNothing) {
    // 512 runs of 8 bytes: ipCount reaches 4096 and no more.
    const size_t n = 513 * 32 + 64;
    std::vector<uint8_t> buf(2 * n + 32);
    uint8_t* disc = buf.data() + (16 - uintptr_t(buf.data()) % 16) % 16;
    uint8_t* mem = disc + n;
    // Fills both copies at once, since they are adjacent in buf.
    std::fill(disc, disc + 2 * n, uint8_t(0x90));
    for (int r = 0; r < 512; ++r) std::fill(mem + 32 * r + 16, mem + 32 * r + 24, uint8_t(0x92));
    TModule m;
    TProcess p;
    p.b64 = true;
    Attach(m, disc, n, mem, n, 0x140000000LL, true);
    gAsked = 0;
    SetPackedQuestion(Answer);
    CompareReportChunk(&p, &m, nullptr, mem, disc, 0, uint32_t(n));
    EXPECT_EQ(gAsked, 0);
    // 512 runs × 8 bytes is exactly 4096, and only a count above that asks.
    EXPECT_EQ(m.ipCount, 4096);
    EXPECT_EQ(p.HookList->Count(), 512);
    Detach(m);
}

// ---------------------------------------------------------------------------
// Inline-patch classification
// ---------------------------------------------------------------------------

TEST_F(PatchTest, InlinePatchKinds) {
    // Code of a small function; each case changes memory at 0x100.
    struct Case {
        const char* name;
        bool b64;
        std::vector<uint8_t> file;  // at 0x100 in the file image
        std::vector<uint8_t> patch; // at 0x100 + at in memory
        uint32_t at;
        uint32_t start;             // expected dwVAStart - base
        uint32_t size;
        const wchar_t* type;
        int64_t target;             // expected dwVAEnd (relative to base when < 0x10000)
        bool targetRelative;
    };
    const int64_t base = 0x7FF650000000LL;
    const std::vector<uint8_t> prologue64 = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83, 0xEC, 0x20};
    const std::vector<uint8_t> prologue32 = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x53, 0x56};
    // Worked targets: E9 at 0x100 with rel32 0xEFB goes to 0x105 + 0xEFB = 0x1000. EB 03 goes to
    // 0x102 + 3 = 0x105. The 32-bit detour from 0x10000105 by 0xDFFFFEFB wraps to 0xF0000000.
    // Jumps through registers have no target, so dwVAEnd is 0.
    const Case cases[] = {
        {"E9 detour", true, prologue64, {0xE9, 0xFB, 0x0E, 0x00, 0x00}, 0, 0x100, 5, L"Inline - Detour [5 Bytes]", 0x1000,
         true},
        {"E9 detour with more", true, prologue64, {0xE9, 0xFB, 0x0E, 0x00, 0x00, 0xCC, 0xCC}, 0, 0x100, 7,
         L"Inline - Detour + MORE [7 Bytes]", 0x1000, true},
        {"int 3", true, prologue64, {0xCC}, 0, 0x100, 1, L"Inline - INT 3 ", 0, false},
        {"push ret", true, prologue64, {0x68, 0x00, 0x10, 0x40, 0x00, 0xC3}, 0, 0x100, 6, L"Inline - PushRet [6 Bytes]",
         0x401000, false},
        {"push ret with more", false, prologue32, {0x68, 0x00, 0x10, 0x40, 0x00, 0xC3, 0x90}, 0, 0x100, 7,
         L"Inline - PushRet + MORE [7 Bytes]", 0x401000, false},
        {"push then jmp", true, prologue64, {0x68, 0x00, 0x10, 0x40, 0x00, 0xE9, 0x00, 0x01, 0x00, 0x00}, 0, 0x100, 10,
         L"Inline - Detour + MORE [10 Bytes]", 0x100 + 10 + 0x100, true},
        {"detour wrapping below 0 in 32-bit code", false, prologue32, {0xE9, 0xFB, 0xFE, 0xFF, 0xDF}, 0, 0x100, 5,
         L"Inline - Detour [5 Bytes]", 0xF0000000LL, false},
        {"call changed", true, {0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90}, {0xE8, 0x20, 0x00, 0x00, 0x00}, 0, 0x100, 5,
         L"Inline - Relative [5 Bytes]", 0x125, true},
        {"call target byte changed", false, {0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90}, {0x30}, 1, 0x100, 5,
         L"Inline - Relative [5 Bytes]", 0x135, true},
        {"short jump", true, {0xEB, 0x02, 0x90, 0x90, 0x90, 0x90}, {0xEB, 0x03}, 0, 0x100, 2,
         L"Inline - Relative [2 Bytes]", 0x105, true},
        {"conditional jump", false, {0x74, 0x02, 0x90, 0x90, 0x90, 0x90}, {0x75}, 0, 0x100, 2,
         L"Inline - Relative [2 Bytes]", 0x104, true},
        {"14-byte absolute detour", true, prologue64,
         {0xFF, 0x25, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xFE, 0x7F, 0, 0}, 0, 0x100, 14,
         L"Inline - Relative + MORE [14 Bytes]", 0x7FFE12345678LL, false},
        {"jump through a register", true, prologue64, {0x41, 0xFF, 0xE3}, 0, 0x100, 3, L"Inline - Relative [3 Bytes]", 0,
         false},
        {"call through a slot a register points at", true, prologue64, {0xFF, 0x10}, 0, 0x100, 2,
         L"Inline - Relative [2 Bytes]", 0, false},
        {"call through a register", true, prologue64, {0xFF, 0xD0}, 0, 0x100, 2, L"Inline - Relative [2 Bytes]", 0,
         false},
        {"immediate inside an instruction", true, {0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x90}, {0x02}, 4, 0x100, 7,
         L"Custom Patch [1 Bytes]", 0, false},
        {"bytes that form no instruction", true, prologue64, {0x06, 0x06, 0x06}, 0, 0x100, 3, L"Custom Patch [3 Bytes]", 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> disc(0x2000, 0x90);
        std::copy(c.file.begin(), c.file.end(), disc.begin() + 0x100);
        std::vector<uint8_t> mem = disc;
        std::copy(c.patch.begin(), c.patch.end(), mem.begin() + 0x100 + c.at);
        TModule m;
        TProcess p;
        p.b64 = c.b64;
        // PE32 cases use base 0x10000000, so relative targets and wrapping are computed from
        // there.
        Attach(m, disc.data(), disc.size(), mem.data(), mem.size(), c.b64 ? base : 0x10000000LL, c.b64);
        const int64_t b = m.ModuleBase;
        CompareReportChunk(&p, &m, nullptr, mem.data(), disc.data(), 0, uint32_t(disc.size()));
        ASSERT_EQ(p.HookList->Count(), 1);
        const THook& h = *p.HookList->GetItem(0);
        EXPECT_EQ(h._Type, htMemory);
        EXPECT_EQ(h.dwVAStart, b + c.start);
        EXPECT_EQ(h.dwSize, c.size);
        EXPECT_EQ(h.sPatchType, c.type);
        // Relative targets are offsets from the module base. Absolute ones, such as the push-ret
        // address or the 14-byte detour's stored address, are compared as they are.
        const int64_t target = c.targetRelative ? b + c.target : c.target;
        EXPECT_EQ(h.dwVAEnd, target);
        const int digits = c.b64 ? 16 : 8;
        // Findings with a target start their info with "start => [target] :: "; the others carry
        // only the bracketed start.
        if (target != 0) {
            const std::wstring prefix = L"0x" + Hex(uint64_t(b + c.start), digits) + L" => [0x" +
                                        Hex(uint64_t(target), digits) + L"] :: ";
            EXPECT_EQ(h.sredInfo.substr(0, prefix.size()), prefix);
        } else {
            EXPECT_EQ(h.sredInfo, L"[0x" + Hex(uint64_t(b + c.start), digits) + L"]");
        }
        Detach(m);
    }
}

TEST_F(PatchTest, InstructionTextsOfAFinding) {
    struct Case {
        const char* name;
        bool b64;
        int64_t base;
        std::vector<uint8_t> file, patch;  // at 0x100
        const wchar_t *org, *now;
    };
    const Case cases[] = {
        {"64-bit detour", true, 0x7FF650000000LL, {0x48, 0x89, 0x5C, 0x24, 0x08}, {0xE9, 0xFB, 0x0E, 0x00, 0x00},
         L"mov qword ptr [rsp + 8h], rbx", L"jmp 00007FF650001000h"},
        {"32-bit detour wrapping below 0", false, 0x10000000LL, {0x8B, 0xFF, 0x55, 0x8B, 0xEC},
         {0xE9, 0xFB, 0xFE, 0xFF, 0xDF}, L"mov edi, edi", L"jmp F0000000h"},
        {"32-bit call wrapping past 4 GB", false, 0xFFFF0000LL, {0x8B, 0xFF, 0x55, 0x8B, 0xEC},
         {0xE8, 0x00, 0x00, 0x01, 0x00}, L"mov edi, edi", L"call 00000105h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> disc(0x400, 0x90);
        std::copy(c.file.begin(), c.file.end(), disc.begin() + 0x100);
        std::vector<uint8_t> mem = disc;
        std::copy(c.patch.begin(), c.patch.end(), mem.begin() + 0x100);
        TModule m;
        TProcess p;
        p.b64 = c.b64;
        Attach(m, disc.data(), disc.size(), mem.data(), mem.size(), c.base, c.b64);
        CompareReportChunk(&p, &m, nullptr, mem.data(), disc.data(), 0, uint32_t(disc.size()));
        ASSERT_EQ(p.HookList->Count(), 1);
        const THook& h = *p.HookList->GetItem(0);
        EXPECT_EQ(h.sOrgInstr, c.org);
        EXPECT_EQ(h.sNewInstr, c.now);
        if (!c.b64) {
            // The target the text names, and only 8 digits of it.
            EXPECT_EQ(uint64_t(h.dwVAEnd), std::wcstoull(c.now + std::wcslen(c.now) - 9, nullptr, 16));
            // 26 characters cover "0x", 8 digits, " => [0x", 8 digits and "]".
            EXPECT_EQ(h.sredInfo.substr(0, 26), L"0x" + Hex(uint64_t(c.base + 0x100), 8) + L" => [0x" +
                                                    Hex(uint64_t(h.dwVAEnd), 8) + L"]");
        }
        Detach(m);
    }
}

// ---------------------------------------------------------------------------
// Damaged images
// ---------------------------------------------------------------------------

TEST_F(PatchTest, DamagedRelocationTablesAndSectionHeadersStayInsideTheBuffers) {
    std::mt19937 rng(4242);
    // Mixes values inside the image, values just below 2^32, tiny values and arbitrary ones, so
    // additions of address and size both fit and overflow.
    auto u32 = [&] {
        // Small, near-boundary and wild values alike.
        switch (rng() % 4) {
            case 0: return uint32_t(rng() % 0x6000);
            case 1: return uint32_t(0xFFFFFFFF - rng() % 0x100);
            case 2: return uint32_t(rng() % 16);
            default: return uint32_t(rng());
        }
    };
    int findings = 0;
    // Even iterations build PE32+ and odd ones PE32, each with one to four damages.
    for (int iter = 0; iter < 300; ++iter) {
        const bool x64 = iter % 2 == 0;
        TSynthPE pe(x64);
        const int damages = 1 + int(rng() % 4);
        for (int d = 0; d < damages; ++d) {
            switch (rng() % 7) {
                case 0: pe.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size = u32(); break;
                case 1: pe.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC).VirtualAddress = u32(); break;
                case 2: {  // bytes of the relocation blocks
                    // Damage may land on any byte of the blocks or up to 8 bytes past them.
                    const uint32_t at = TSynthPE::kReloc + uint32_t(rng() % (pe.relocSize + 8));
                    pe.img[at] = uint8_t(rng());
                    break;
                }
                // Overwrites one of the first four 32-bit words of .reloc: the first block's
                // header or its entries.
                case 3: pe.At<DWORD>(TSynthPE::kReloc + 4 * (rng() % 4)) = u32(); break;
                case 4: {  // a section header field
                    IMAGE_SECTION_HEADER& s = pe.Sec(int(rng() % 3));
                    DWORD* f[] = {&s.VirtualAddress, &s.SizeOfRawData, &s.Misc.VirtualSize, &s.Characteristics};
                    *f[rng() % 4] = u32();
                    break;
                }
                // Up to 65,535 sections would put most headers far past the file image's end.
                case 5: pe.At<IMAGE_FILE_HEADER>(TSynthPE::kNt + 4).NumberOfSections = WORD(rng()); break;
                default: pe.Dir(int(rng() % 16)) = {u32(), u32()}; break;
            }
        }
        // One time in three the memory copy is cut to a length between 0x800 and 0x57FF, which may
        // end inside .text or even before it.
        const size_t memSize = rng() % 3 ? TSynthPE::kSize : 0x800 + rng() % TSynthPE::kSize;
        TScan s(pe, x64 ? 0x7FF600000000LL : 0x00600000LL, memSize);
        // A few changed code bytes, so that the comparison has runs to report.
        for (int k = 0; k < 4; ++k) {
            const uint32_t at = 0x1000 + uint32_t(rng() % 0x2000);
            // Changes are made only where the memory copy holds the byte.
            if (at < memSize) s.mem.Data()[at] = uint8_t(rng());
        }
        {
            // The walk is checked on its own copy, since Run frees the list. The scope frees that
            // copy's buffers before the full pass.
            TScan w(pe, s.base, memSize);
            w.Walk();
            for (int32_t i = 0; i < w.mod.Relocs->Count(); ++i) {
                const TReloc r = w.mod.Relocs->GetItem(i);
                // Every recorded site must hold its whole pointer inside the image.
                EXPECT_LE(uint64_t(r.RelocStartRVA) + pe.Width(), uint64_t(TSynthPE::kSize)) << iter;
            }
        }
        s.Run();
        EXPECT_EQ(s.mod.Relocs, nullptr) << iter;
        for (THook* h : Hooks(s.proc)) {
            // Findings may be fewer or absent after damage, but each one must lie within the
            // module's VA range.
            EXPECT_GE(h->dwVAStart, s.base) << iter;
            EXPECT_LT(h->dwVAStart, s.base + int64_t(TSynthPE::kSize)) << iter;
        }
        findings += s.proc.HookList->Count();
    }
    // At least one finding over all 300 runs shows that the damaged images were still compared,
    // not all rejected.
    EXPECT_GT(findings, 0);
}

}  // namespace
