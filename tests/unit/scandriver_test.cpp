// The scan driver on images from buffers (no live target): registration
// names and homonyms, api-set hosts, header checks, section protections,
// what the detectors are handed and what is released; and the pieces of the
// debug-register scan.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BufferImageSource.h"
#include "RecordingSink.h"
#include "SymEngine.h"
#include "SynthImage.h"
#include "UIntList.h"
#include "gClasses.h"
#include "uHardwareBreakpoints.h"
#include "uLog.h"
#include "uScanDriver.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// ---------------------------------------------------------------------------
// Registration names
// ---------------------------------------------------------------------------

TEST(RegistrationName, StemKindAndLetterCase) {
    // Each case pairs a module name and whether its image is PE32+ with the registration name the
    // driver must give it. The expectations drop the last four characters, whatever they are,
    // uppercase the rest and append _X64 or _X86. For example "my.plugin.ocx" keeps "MY.PLUGIN",
    // and "abcde" keeps only "A". Four characters or fewer leave an empty stem, so the name is
    // just the suffix.
    struct Case {
        const wchar_t* name;
        bool pe32Plus;
        const char* want;
    } cases[] = {
        {L"kernel32.dll", false, "KERNEL32_X86"},
        {L"ntdll.dll", true, "NTDLL_X64"},
        {L"Version.DRV", false, "VERSION_X86"},  // four characters, whatever the extension
        {L"my.plugin.ocx", true, "MY.PLUGIN_X64"},
        {L"abcde", false, "A_X86"},
        {L"abcd", false, "_X86"},  // empty stem
        {L"abc", true, "_X64"},
        {L"", false, "_X86"},
    };
    // The expected name is streamed as the failure message, so a failing case identifies itself
    // among the others.
    for (const Case& c : cases) EXPECT_EQ(RegistrationName(c.name, c.pe32Plus), c.want) << c.want;
}

// The tick count is an unsigned 32-bit value that wraps. The elapsed time is therefore the
// difference modulo 2^32. For example, going from 0xFFFFFF00 to 0x100 takes 0x100 ticks to reach
// zero and 0x100 more, which gives 0x200.
TEST(ScanTicks, ElapsedAcrossTheWrapOfTheTickCount) {
    EXPECT_EQ(ElapsedTicks(1000, 1500), 500u);
    EXPECT_EQ(ElapsedTicks(0xFFFFFF00u, 0x100u), 0x200u);
    EXPECT_EQ(ElapsedTicks(0xFFFFFFFFu, 0), 1u);
    EXPECT_EQ(ElapsedTicks(7, 7), 0u);
}

// ---------------------------------------------------------------------------
// The pipeline on buffers
// ---------------------------------------------------------------------------

class BufferScan : public SinkTest {
protected:
    // The PID and name set here reappear in every log line checked below, as "[4242] target.exe".
    // b64 false makes this a 32-bit target unless a test changes it.
    void SetUp() override {
        SinkTest::SetUp();
        proc.PID = 4242;
        proc.Name = L"target.exe";
        proc.b64 = false;
    }

    // A module listed at base with size listed; img gives both its file
    // image and its memory copy.
    TModule* Add(const std::wstring& name, int64_t base, const std::vector<uint8_t>& img,
                 eModType state = modLinkedImage, int64_t listed = SynthImage::kSize) {
        // The module belongs to proc's list, which the tests clear between cases. Its path is
        // built from the name, and ModuleSize starts at the listed size, which the scan may later
        // replace.
        auto* m = new TModule;
        m->OwnerProcess = &proc;
        m->ModuleName = name;
        m->ModulePath = L"C:\\x\\" + name;
        m->ModuleBase = base;
        m->ModuleSize = listed;
        m->ModState = state;
        proc.ModList->Add(m);
        // Only a non-empty image is registered with the source, so passing an empty vector leaves
        // the module with nothing to map or read. The same bytes serve as both the file copy and
        // the memory copy, and the entry is marked present.
        if (!img.empty()) src.images[m] = {img, img, true};
        return m;
    }
    // An api-set entry has no base, size, path or image of its own. It only names its host in
    // VirtualName, which the scan uses to lend it the host's data.
    TModule* AddVirtual(const std::wstring& name, const std::wstring& host) {
        auto* m = new TModule;
        m->ModuleName = name;
        m->VirtualName = host;
        m->ModState = modVirtual;
        proc.ModList->Add(m);
        return m;
    }

    // RunBufferScan drives the same pipeline as a live scan, but against src. The defaults turn
    // the patch and table passes off and the debug-register scan on.
    void Scan(bool bPatches = false, bool bTables = false, bool bHWBP = true) {
        RunBufferScan(proc, src, bPatches, bTables, bHWBP);
    }

    // Returns, in output order, the Body of each sink line drawn in the given colour. The tests
    // use it mainly to check for red error lines.
    std::vector<std::wstring> Lines(COLORREF colour) {
        std::vector<std::wstring> r;
        for (const auto& l : sink.lines)
            if (l.colour == colour) r.push_back(Body(l.text));
        return r;
    }

    // Returns the bytes of the standard synthetic image, PE32+ when x64 is true and PE32
    // otherwise.
    static std::vector<uint8_t> Image(bool x64) { return SynthImage::Standard(x64).img; }

    TProcess proc;
    TBufferImageSource src;
};

// The discarded entry comes first in the list, yet it takes no name and no link. Only the four
// images that are kept are mapped. Among the three PE32 homonyms, which match regardless of letter
// case, the first links to the last and the others link to the first.
TEST_F(BufferScan, HomonymsGetNamesOfTheirOwnAndReferToTheFirst) {
    const auto img = Image(false);
    TModule* gone = Add(L"version.dll", 0x01000000, img, modDiscard);
    TModule* a = Add(L"version.dll", 0x10000000, img);
    TModule* b = Add(L"VERSION.DLL", 0x20000000, img);
    TModule* c = Add(L"version.dll", 0x30000000, img);
    TModule* x64 = Add(L"version.dll", 0x40000000, Image(true));

    // While the first is given back the others are still registered, each
    // under its own name.
    std::map<std::string, uint64_t> found;
    // This runs while a is being released. At that moment b, c and x64 must still be registered,
    // each under its own name, so looking up their Beta symbol must succeed. Subtracting the
    // module's IDH gives the symbol's offset from where its image is held, not from its listed
    // base.
    src.onRelease = [&](const TModule& m) {
        if (&m != a) return;
        for (TModule* o : {b, c, x64}) {
            // The buffer holds the record followed by room for a name of MaxNameLen characters. It
            // is 8-aligned so that the cast record is aligned.
            alignas(8) uint8_t buf[sizeof(kvsym::TSymbolInfo) + 256] = {};
            auto* rec = reinterpret_cast<kvsym::TSymbolInfo*>(buf);
            rec->SizeOfStruct = sizeof(kvsym::TSymbolInfo);
            rec->MaxNameLen = 256;
            if (kvsym::SymFromName(GetCurrentProcess(), (o->SymHandle + "!Beta").c_str(), rec))
                found[o->SymHandle] = rec->Address - uint64_t(uintptr_t(o->IDH));
        }
    };
    Scan();

    EXPECT_EQ(gone->SymHandle, "");
    EXPECT_EQ(a->SymHandle, "VERSION_X86");
    EXPECT_EQ(b->SymHandle, "VERSION_X86_");
    EXPECT_EQ(c->SymHandle, "VERSION_X86__");
    EXPECT_EQ(x64->SymHandle, "VERSION_X64");  // another kind: no homonym
    EXPECT_EQ(a->DupMod, c);
    EXPECT_EQ(b->DupMod, a);
    EXPECT_EQ(c->DupMod, a);
    EXPECT_EQ(x64->DupMod, nullptr);
    EXPECT_EQ(gone->DupMod, nullptr);
    // Four maps: a, b, c and x64. The discarded module is never mapped.
    EXPECT_EQ(src.maps, 4);
    // a is missing because the lookups skip the module being released. Each of the others resolves
    // Beta 0x2040 past its own image start, the PE32+ one included.
    const std::map<std::string, uint64_t> want = {{"VERSION_X86_", 0x2040}, {"VERSION_X86__", 0x2040}, {"VERSION_X64", 0x2040}};
    EXPECT_EQ(found, want);
}

// Names and links of homonyms in list order, however many there are and
// however they mix with other names, kinds and excluded entries.
TEST_F(BufferScan, HomonymNamesTakeOneMoreUnderscoreEachInListOrder) {
    struct Entry {
        std::wstring name;
        bool x64;
        bool excluded;
        std::string want;
        // dupOf is an index into the same entries vector, so the test can compare pointers after
        // the modules are created.
        int dupOf;  // index of the DupMod, -1 for none
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    // In the last case, "A_.dll" has the stem "A_" and becomes "A__X86". "A.DLL" is a homonym of
    // "a.dll" and becomes "A_X86_". So an underscore that belongs to the stem and one that marks a
    // homonym both appear in these names.
    std::vector<Case> cases = {
        {"five of one name",
         {{L"v.dll", false, false, "V_X86", 4},
          {L"v.dll", false, false, "V_X86_", 0},
          {L"v.dll", false, false, "V_X86__", 0},
          {L"v.dll", false, false, "V_X86___", 0},
          {L"v.dll", false, false, "V_X86____", 0}}},
        {"two names in turn",
         {{L"a.dll", false, false, "A_X86", 4},
          {L"b.dll", false, false, "B_X86", 3},
          {L"a.dll", false, false, "A_X86_", 0},
          {L"b.dll", false, false, "B_X86_", 1},
          {L"a.dll", false, false, "A_X86__", 0}}},
        {"an excluded one is left out",
         {{L"a.dll", false, false, "A_X86", 2}, {L"a.dll", false, true, "", -1}, {L"a.dll", false, false, "A_X86_", 0}}},
        {"kinds apart",
         {{L"a.dll", false, false, "A_X86", 2},
          {L"a.dll", true, false, "A_X64", 3},
          {L"a.dll", false, false, "A_X86_", 0},
          {L"a.dll", true, false, "A_X64_", 1}}},
        {"letter case, and a stem ending in _",
         {{L"a.dll", false, false, "A_X86", 2},
          {L"A_.dll", false, false, "A__X86", 3},
          {L"A.DLL", false, false, "A_X86_", 0},
          {L"a_.dll", false, false, "A__X86_", 1}}},
    };
    Case many{"two hundred of one name", {}};
    // Entry k expects k underscores after M_X64. The first entry links to the last, index 199, and
    // every later entry links to entry 0.
    for (int k = 0; k < 200; ++k) many.entries.push_back({L"m.dll", true, false, "M_X64" + std::string(size_t(k), '_'), k ? 0 : 199});
    cases.push_back(many);

    const auto img86 = Image(false), img64 = Image(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // src.images is keyed by module pointer, so both maps are emptied before each case
        // rebuilds its modules.
        proc.ModList->Clear();
        src.images.clear();
        std::vector<TModule*> mods;
        // Each entry gets its own base, 0x100000 above the previous one, so no two modules share
        // an address.
        int64_t base = 0x10000000;
        for (const Entry& e : c.entries) {
            mods.push_back(Add(e.name, base, e.x64 ? img64 : img86, e.excluded ? modDiscard : modLinkedImage));
            base += 0x100000;
        }
        Scan();
        for (size_t i = 0; i < mods.size(); ++i) {
            const Entry& e = c.entries[i];
            EXPECT_EQ(mods[i]->SymHandle, e.want) << i;
            EXPECT_EQ(mods[i]->DupMod, e.dupOf < 0 ? nullptr : mods[size_t(e.dupOf)]) << i;
        }
    }
}

// Every case checks the same things: the detectors receive the file image and the memory copy with
// their sizes, the sections are made writable, and everything is given back afterwards. A PE32+
// image in a 32-bit target is listed as modUnlinkedImage.
TEST_F(BufferScan, DetectorsAreHandedBothImagesWithTheirExtents) {
    struct Case {
        const char* what;
        bool target64, image64;
        int64_t listed;
        const char* name;
    } cases[] = {
        {"PE32 in a 32-bit target", false, false, SynthImage::kSize, "SAME_X86"},
        {"PE32+ unlinked into a 32-bit target", false, true, SynthImage::kSize, "SAME_X64"},
        {"PE32+ in a 64-bit target", true, true, SynthImage::kSize, "SAME_X64"},
        {"listed smaller than SizeOfImage", false, false, 0x2000, "SAME_X86"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc.ModList->Clear();
        src.images.clear();
        src.copies.clear();
        proc.b64 = c.target64;
        TModule* m = Add(L"same.dll", 0x10000000, Image(c.image64), c.image64 && !c.target64 ? modUnlinkedImage
                                                                                            : modLinkedImage,
                         c.listed);
        bool seen = false;
        src.onRelease = [&](const TModule& r) {
            seen = true;
            EXPECT_TRUE(r.ValidPE);
            ASSERT_NE(r.IDH, nullptr);
            // The DOS header pointer is the file image itself. pDisc and IDH must name the same
            // bytes.
            EXPECT_EQ(r.pDisc, static_cast<void*>(r.IDH));
            // The copy, given back as soon as both passes were done with it.
            ASSERT_EQ(src.copies.count(&r), 1u);
            EXPECT_NE(src.copies[&r].first, nullptr);
            // The copy has the listed length, 0x2000 in the last case. DiscSize and ModuleSize,
            // however, take the image's full size.
            EXPECT_EQ(src.copies[&r].second, uint32_t(c.listed));
            EXPECT_EQ(r.DiscSize, uint64_t(SynthImage::kSize));
            EXPECT_EQ(r.ModuleSize, int64_t(SynthImage::kSize));
            // The optional header is 240 bytes for PE32+ and 224 bytes for PE32. Adding the 4-byte
            // signature and the 20-byte file header puts the section table 264 or 248 bytes past
            // the NT headers.
            const auto nt = reinterpret_cast<uint8_t*>(r.IDH) + SynthImage::kNt;
            if (c.image64) {
                EXPECT_EQ(r.INH32, nullptr);
                EXPECT_EQ(reinterpret_cast<uint8_t*>(r.INH64), nt);
                EXPECT_EQ(reinterpret_cast<uint8_t*>(r.SEC), nt + 264);
            } else {
                EXPECT_EQ(r.INH64, nullptr);
                EXPECT_EQ(reinterpret_cast<uint8_t*>(r.INH32), nt);
                EXPECT_EQ(reinterpret_cast<uint8_t*>(r.SEC), nt + 248);
            }
            // Every section writable, for the patch pass.
            MEMORY_BASIC_INFORMATION mbi;
            // 0x1000 and 0x2000 are the section RVAs of the standard image. VirtualQuery must
            // report both pages of the file image as PAGE_EXECUTE_READWRITE.
            for (uint32_t rva : {0x1000u, 0x2000u}) {
                ASSERT_TRUE(VirtualQuery(reinterpret_cast<uint8_t*>(r.IDH) + rva, &mbi, sizeof(mbi)));
                EXPECT_EQ(mbi.Protect, DWORD(PAGE_EXECUTE_READWRITE)) << rva;
            }
        };
        // The patch and table passes are on and the debug-register scan is off, so only the image
        // passes run.
        Scan(true, true, false);
        EXPECT_TRUE(seen);
        EXPECT_EQ(m->SymHandle, c.name);
        EXPECT_EQ(m->ModuleSize, int64_t(SynthImage::kSize));  // stays after the scan
        // After the scan every pointer and size taken from the images is cleared, and the source
        // reports that it holds nothing.
        EXPECT_EQ(m->pMem, nullptr);
        EXPECT_EQ(m->pDisc, nullptr);
        EXPECT_EQ(m->IDH, nullptr);
        EXPECT_EQ(m->MemSize, 0u);
        EXPECT_EQ(src.Held(), 0u);
        EXPECT_TRUE(Lines(clLogRed).empty());
    }
}

TEST_F(BufferScan, FailedHeaderChecksLeaveTheModuleOutWithoutALine) {
    struct Case {
        const char* what;
        std::function<void(SynthImage&)> damage;
    } cases[] = {
        {"no MZ", [](SynthImage& s) { s.At<WORD>(0) = 0x4D5B; }},
        {"NT headers past the view", [](SynthImage& s) { s.At<IMAGE_DOS_HEADER>(0).e_lfanew = SynthImage::kSize - 2; }},
        {"negative e_lfanew", [](SynthImage& s) { s.At<IMAGE_DOS_HEADER>(0).e_lfanew = -8; }},
        {"NT headers cut by the view", [](SynthImage& s) { s.At<IMAGE_DOS_HEADER>(0).e_lfanew = SynthImage::kSize - 100; s.At<DWORD>(SynthImage::kSize - 100) = IMAGE_NT_SIGNATURE; s.At<WORD>(SynthImage::kSize - 100 + 24) = 0x10B; }},
        {"no PE signature", [](SynthImage& s) { s.At<DWORD>(SynthImage::kNt) = 0x00004551; }},
        {"unknown magic", [](SynthImage& s) { s.At<WORD>(s.OptOff()) = 0x107; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc.ModList->Clear();
        src.images.clear();
        sink.lines.clear();
        SynthImage s = SynthImage::Standard(false);
        c.damage(s);
        TModule* m = Add(L"bad.dll", 0x10000000, s.img);
        src.onRelease = [&](const TModule& r) {
            EXPECT_FALSE(r.ValidPE);
            EXPECT_EQ(r.pDisc, nullptr);
        };
        // The counters accumulate across cases because src lives for the whole test, so each case
        // compares against a snapshot.
        const int maps = src.maps, unmaps = src.unmaps;
        Scan(true, true, false);
        EXPECT_EQ(src.maps - maps, 1);
        // A module that fails the header checks is still mapped and unmapped once. It simply never
        // reaches the detectors and gets no name.
        EXPECT_EQ(src.unmaps - unmaps, 1);  // the view still goes
        EXPECT_EQ(m->SymHandle, "");
        EXPECT_EQ(m->ModuleSize, int64_t(SynthImage::kSize));
        EXPECT_TRUE(Lines(clLogRed).empty());
        EXPECT_EQ(src.Held(), 0u);
    }
}

TEST_F(BufferScan, SectionTableStaysInsideTheHeadersAndTheView) {
    // This is the system's text for ERROR_INVALID_ADDRESS, which is expected inside the red line
    // when a section lies outside the view.
    const std::wstring refused = SysErrorMessage(ERROR_INVALID_ADDRESS);
    struct Case {
        const char* what;
        uint32_t va, vsize, sizeOfHeaders;
        bool line;
    } cases[] = {
        {"a third section inside the view", 0x2800, 0x100, 0x400, false},
        {"a third section past the view", 0x2800, 0x10000, 0x400, true},
        {"a third section whose end wraps", 0x2800, 0xFFFFF000, 0x400, true},
        {"a third header beyond SizeOfHeaders is not read", 0x2800, 0x10000, 0x178 + 80 + 39, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proc.ModList->Clear();
        src.images.clear();
        sink.lines.clear();
        SynthImage s = SynthImage::Standard(false);
        s.FileHeader().NumberOfSections = 3;
        // In a PE32 image the section table starts 248 bytes past the NT headers, and sec[2] is
        // the new third entry.
        auto* sec = &s.At<IMAGE_SECTION_HEADER>(SynthImage::kNt + 248);
        std::memcpy(sec[2].Name, ".far\0\0\0\0", 8);
        sec[2].VirtualAddress = c.va;
        sec[2].Misc.VirtualSize = c.vsize;
        s.At<IMAGE_OPTIONAL_HEADER32>(s.OptOff()).SizeOfHeaders = c.sizeOfHeaders;
        Add(L"far.dll", 0x10000000, s.img);
        Scan(false, true, false);
        const auto red = Lines(clLogRed);
        if (c.line) {
            ASSERT_EQ(red.size(), 1u);
            // The error line names the process, module and section, then gives the error code and
            // the system message in brackets.
            EXPECT_EQ(red[0], L"[4242] target.exe :: Error setting section far.dll::[.far] to PAGE_EXECUTE_READWRITE.   [" +
                                  std::to_wstring(ERROR_INVALID_ADDRESS) + L": " + refused + L"] ");
        } else {
            EXPECT_TRUE(red.empty());
        }
        EXPECT_EQ(src.Held(), 0u);
    }
}

// The host is listed with a size of 0x1000, but its image is kSize. The api entry ends up with the
// host's base and full size. The orphan's host is not in the list, so the orphan stays untouched.
TEST_F(BufferScan, ApiSetEntriesBorrowTheirHostWhileTheScanRuns) {
    TModule* host = Add(L"kernel32.dll", 0x7B000000, Image(false), modLinkedImage, 0x1000);
    TModule* api = AddVirtual(L"api-ms-win-core-file-l1-1-0.dll", L"kernel32.dll");
    TModule* orphan = AddVirtual(L"api-ms-win-core-none-l1-1-0.dll", L"missing.dll");
    const auto apiSeen = std::make_shared<std::vector<const void*>>();
    src.onRelease = [&](const TModule& m) {
        if (&m != host) return;
        // The host is given back first: the entry still holds what it borrowed.
        *apiSeen = {api->pMem, api->pDisc, host->pMem, host->pDisc};
        EXPECT_EQ(api->MemSize, host->MemSize);
    };
    Scan();
    ASSERT_EQ(apiSeen->size(), 4u);
    EXPECT_EQ((*apiSeen)[0], (*apiSeen)[2]);
    EXPECT_EQ((*apiSeen)[1], (*apiSeen)[3]);
    // The borrowed file pointer is not null, so something was actually lent.
    EXPECT_NE((*apiSeen)[1], nullptr);

    EXPECT_EQ(api->ModuleBase, 0x7B000000);
    EXPECT_EQ(api->ModuleSize, int64_t(SynthImage::kSize));
    EXPECT_EQ(api->DupMod, host);
    EXPECT_EQ(api->SymHandle, "API-MS-WIN-CORE-FILE-L1-1-0_X86");
    // The entry never counts as a valid PE itself; it only borrows its host's data.
    EXPECT_FALSE(api->ValidPE);
    EXPECT_EQ(api->pMem, nullptr);
    EXPECT_EQ(api->pDisc, nullptr);

    EXPECT_EQ(orphan->ModuleBase, 0);
    EXPECT_EQ(orphan->DupMod, nullptr);
    EXPECT_EQ(orphan->SymHandle, "");
}

// BorrowApiSetHosts is called here without a scan, on a host filled in by hand. The host name is
// matched case-insensitively ("KERNEL32.dll" against "kernel32.dll"), and the entry's name takes
// _X64 because this target is 64-bit.
TEST_F(BufferScan, ApiSetHostOfA64BitTargetIsLookedUpWithTheTargetsKind) {
    proc.b64 = true;
    TModule* host = new TModule;
    host->ModuleName = L"kernel32.dll";
    host->SymHandle = "KERNEL32_X64";
    host->ModuleBase = 0x7FF000000000;
    host->ModuleSize = 0x5000;
    int mem = 0, disc = 0;
    host->pMem = &mem;
    host->MemSize = 4;
    host->pDisc = &disc;
    IMAGE_NT_HEADERS64 nt{};
    host->INH64 = &nt;
    proc.ModList->Add(host);
    TModule* api = AddVirtual(L"api-ms-win-core-file-l1-1-0.dll", L"KERNEL32.dll");
    BorrowApiSetHosts(proc);
    EXPECT_EQ(api->pMem, &mem);
    EXPECT_EQ(api->pDisc, &disc);
    EXPECT_EQ(api->MemSize, 4u);
    EXPECT_EQ(api->ModuleBase, host->ModuleBase);
    EXPECT_EQ(api->ModuleSize, 0x5000);
    EXPECT_EQ(api->SymHandle, "API-MS-WIN-CORE-FILE-L1-1-0_X64");
    // These pointers name locals of this test. They are cleared so that host holds no stack
    // addresses when proc is torn down.
    host->pMem = host->pDisc = nullptr;
    host->INH64 = nullptr;
}

// With all three switches off, the old hook is still removed, but the run leaves no trace: no
// lines, no status, no reads or maps, and an unchanged g_LastRunTime.
TEST_F(BufferScan, NoSwitchOnLeavesNothingButAnEmptyHookList) {
    proc.HookList->Add(new THook);
    Add(L"a.dll", 0x10000000, Image(false));
    g_LastRunTime = 12345;
    Scan(false, false, false);
    EXPECT_EQ(proc.HookList->Count(), 0);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_TRUE(sink.status.empty());
    EXPECT_EQ(g_LastRunTime.load(), 12345u);
    EXPECT_EQ(src.reads + src.maps, 0);
}

TEST_F(BufferScan, EmptyListStillRunsAndWritesTheBoldLine) {
    // Starting from the largest tick value shows that the scan overwrites g_LastRunTime with its
    // own short run time.
    g_LastRunTime = 0xFFFFFFFF;
    Scan(true, true, true);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_TRUE(sink.lines[0].bold);
    // The bold opening line is written even when no module is listed.
    EXPECT_EQ(Body(sink.lines[0].text), L"Reading process memory and mapping files for [4242] target.exe");
    EXPECT_LT(g_LastRunTime.load(), 60000u);
}

// A missing file is neither mapped nor released. A module without a memory copy is still mapped,
// valid and released with only its file image. A modFile entry is skipped entirely. So only
// nomem.dll counts toward the single map, and nothing is read.
TEST_F(BufferScan, MissingFileUnreadableMemoryAndOtherKinds) {
    TModule* missing = Add(L"missing.dll", 0x10000000, Image(false));
    src.images[missing].exists = false;
    TModule* noMem = Add(L"nomem.dll", 0x20000000, Image(false));
    src.images[noMem].mem.clear();
    TModule* file = Add(L"data.bin", 0x30000000, Image(false), modFile);
    bool noMemSeen = false;
    src.onRelease = [&](const TModule& m) {
        EXPECT_NE(&m, missing);
        EXPECT_NE(&m, file);
        if (&m == noMem) {
            noMemSeen = true;
            EXPECT_TRUE(m.ValidPE);
            EXPECT_EQ(m.pMem, nullptr);
            EXPECT_EQ(m.MemSize, 0u);
            EXPECT_NE(m.pDisc, nullptr);
        }
    };
    // Every text reaches the window here, none is held back for the next.
    const DWORD gap = SetUpdateGap(0);
    Scan(true, true, false);
    SetUpdateGap(gap);
    EXPECT_TRUE(noMemSeen);
    EXPECT_EQ(src.maps, 1);
    EXPECT_EQ(src.reads, 0);
    // Every module gets its status text, also those left out.
    for (const wchar_t* n : {L"missing.dll", L"nomem.dll", L"data.bin"}) {
        bool shown = false;
        for (const auto& s : sink.status) shown |= s == std::wstring(L"Mapping/Reading ") + n;
        EXPECT_TRUE(shown) << n;
    }
    EXPECT_FALSE(missing->ValidPE);
    EXPECT_EQ(file->SymHandle, "");
}

// ---------------------------------------------------------------------------
// Debug registers
// ---------------------------------------------------------------------------

TEST(HardwareBreakpoints, EnableBitsAndConditionTexts) {
    // In Dr7, bits 2n and 2n+1 are the local and global enables for Drn, and bits 16+4n and 17+4n
    // select its condition: 00 execution, 01 write, 10 I/O, 11 access. For example, 0x03000020
    // sets bit 5 and condition 11 for Dr2. 0x000000C0 enables only Dr3, so Dr2 is off.
    struct Case {
        uint64_t dr7;
        int n;
        bool enabled;
        const wchar_t* kind;
    } cases[] = {
        {0x00000000, 0, false, L"HW Breakpoint - OnExecution"},
        {0x00000001, 0, true, L"HW Breakpoint - OnExecution"},  // local enable
        {0x00000002, 0, true, L"HW Breakpoint - OnExecution"},  // global enable
        {0x00010002, 0, true, L"HW Breakpoint - Data OnWrite"},
        {0x00030001, 0, true, L"HW Breakpoint - Data OnAccess"},
        {0x00020001, 0, true, L"HW Breakpoint - I/O ReadWrite"},
        {0x000F0003, 0, true, L"HW Breakpoint - Data OnAccess"},  // length bits are not read
        {0x00000004, 1, true, L"HW Breakpoint - OnExecution"},
        {0x00100008, 1, true, L"HW Breakpoint - Data OnWrite"},
        {0x03000020, 2, true, L"HW Breakpoint - Data OnAccess"},
        {0x00000040, 3, true, L"HW Breakpoint - OnExecution"},
        {0x10000080, 3, true, L"HW Breakpoint - Data OnWrite"},
        {0x000000C0, 2, false, L"HW Breakpoint - OnExecution"},
        {0xFFFFFFFF00000000ull, 0, false, L"HW Breakpoint - OnExecution"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hwbp::BreakpointEnabled(c.dr7, c.n), c.enabled) << std::hex << c.dr7 << " Dr" << c.n;
        EXPECT_EQ(hwbp::BreakpointCondition(c.dr7, c.n), c.kind) << std::hex << c.dr7 << " Dr" << c.n;
    }
    // IsSet tests a single bit by index, including the top bit of a 32-bit value.
    EXPECT_TRUE(hwbp::IsSet(0x80000000u, 31));
    EXPECT_FALSE(hwbp::IsSet(0x7FFFFFFFu, 31));
    EXPECT_TRUE(hwbp::IsSet(1u, 0));
    EXPECT_FALSE(hwbp::IsSet(2u, 0));
}

// Each enabled register becomes one hook. dwVAStart holds 2n+1 for Drn, dwSize the thread id,
// dwOrgSize Dr7 and dwVAEnd the address. The thread id 0x123 appears in decimal, 291, in
// sHookedObj.
TEST(HardwareBreakpoints, FindingsOfOneThreadInRegisterOrder) {
    TProcess p;
    p.PID = 88;
    p.Name = L"t.exe";
    hwbp::TDebugRegisters r;
    r.Dr[0] = 0x401000;
    r.Dr7 = 1;
    ASSERT_EQ(hwbp::AddBreakpointHooks(&p, 0x123, r, false), 1);
    THook* h = p.HookList->GetItem(0);
    EXPECT_EQ(h->_Type, htHWBP);
    EXPECT_EQ(h->OwnerProcess, &p);
    EXPECT_EQ(h->OwnerModule, nullptr);
    EXPECT_EQ(h->dwVAStart, 1);
    EXPECT_EQ(h->dwSize, 0x123u);
    EXPECT_EQ(h->dwOrgSize, 1);
    EXPECT_EQ(h->dwVAEnd, 0x401000);
    EXPECT_EQ(h->sredInfo, L"Dr0 = 0x00401000");
    EXPECT_EQ(h->sOrgInstr, L"HW Breakpoint - OnExecution");
    EXPECT_EQ(h->sHookedObj, L"[88]t.exe->THREAD[291]->0x00401000");
    EXPECT_EQ(h->Original, 0);
    EXPECT_TRUE(h->sNewInstr.empty());

    // A 32-bit target's registers are 32 bits wide.
    r.Dr[3] = 0xFFFFFFFF87654321ull;
    r.Dr7 = 0xFFFFFFFF00000080ull;
    ASSERT_EQ(hwbp::AddBreakpointHooks(&p, 0x124, r, false), 1);
    h = p.HookList->GetItem(1);
    EXPECT_EQ(h->dwVAStart, 7);
    EXPECT_EQ(h->dwVAEnd, 0x87654321);
    EXPECT_EQ(h->dwOrgSize, 0x80);
    EXPECT_EQ(h->sredInfo, L"Dr3 = 0x87654321");

    // 64-bit: 16 digits; the same breakpoint in two threads is two findings.
    hwbp::TDebugRegisters w;
    w.Dr[0] = 0x7FF612340000ull;
    w.Dr[1] = 0x10;
    w.Dr[2] = 0x7FF612340008ull;
    w.Dr7 = 0x0F100024ull;  // Dr1 local write, Dr2 global access (Dr0 off)
    ASSERT_EQ(hwbp::AddBreakpointHooks(&p, 7, w, true), 2);
    ASSERT_EQ(hwbp::AddBreakpointHooks(&p, 8, w, true), 2);
    // 1 + 1 hooks from the 32-bit calls plus 2 + 2 from the two 64-bit threads.
    ASSERT_EQ(p.HookList->Count(), 6);
    h = p.HookList->GetItem(2);
    EXPECT_EQ(h->dwVAStart, 3);
    EXPECT_EQ(h->sredInfo, L"Dr1 = 0x0000000000000010");
    EXPECT_EQ(h->sOrgInstr, L"HW Breakpoint - Data OnWrite");
    EXPECT_EQ(h->dwOrgSize, 0x0F100024);
    EXPECT_EQ(h->sHookedObj, L"[88]t.exe->THREAD[7]->0x0000000000000010");
    h = p.HookList->GetItem(3);
    EXPECT_EQ(h->dwVAStart, 5);
    EXPECT_EQ(h->sOrgInstr, L"HW Breakpoint - Data OnAccess");
    EXPECT_EQ(h->sredInfo, L"Dr2 = 0x00007FF612340008");
    // Item 5 is the second finding of thread 8, so its dwSize is that thread's id.
    EXPECT_EQ(p.HookList->GetItem(5)->dwSize, 8u);
}

// The thread body just waits on the event passed to it, so the thread exits only once the event is
// signalled.
DWORD WINAPI Park(LPVOID ev) {
    WaitForSingleObject(static_cast<HANDLE>(ev), INFINITE);
    return 0;
}

// A thread of this process with Dr0 armed, suspended once by its owner.
struct ArmedThread {
    // The members are initialised in declaration order. The event must exist before the thread is
    // created with it as its parameter, and the thread starts suspended so its context can be set.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE h = CreateThread(nullptr, 0, Park, stop, CREATE_SUSPENDED, &tid);
    // Sets Dr0 to 0x1000 and sets bit 0 of Dr7, its local enable, while the thread is still
    // suspended. The results of the context calls are not checked.
    ArmedThread() {
        CONTEXT ctx;
        std::memset(&ctx, 0, sizeof(ctx));
        ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
        GetThreadContext(h, &ctx);
        ctx.Dr0 = 0x1000;
        ctx.Dr7 = 1;
        SetThreadContext(h, &ctx);
    }
    // Signals the event before resuming, so Park returns at once. The wait is bounded at five
    // seconds before the handles are closed.
    ~ArmedThread() {
        SetEvent(stop);
        ResumeThread(h);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
        CloseHandle(stop);
    }
    // The suspend count, unchanged.
    DWORD Count() {
        // SuspendThread returns the previous count, and ResumeThread immediately undoes the extra
        // suspend. Count therefore reports the current count without changing it.
        const DWORD c = SuspendThread(h);
        ResumeThread(h);
        return c;
    }
};

TEST(HardwareBreakpoints, ThreadsOfAnotherProcessAreNotRead) {
    ArmedThread t;
    TProcess p;
    // Because the PID is not this process's, GetHardwareBreakpoints must not read the thread's
    // registers.
    p.PID = GetCurrentProcessId() + 4;  // the id names a thread of this process, not of p
    p.Threads->Add(t.tid);
    EXPECT_EQ(GetHardwareBreakpoints(&p), 0);
    EXPECT_EQ(p.HookList->Count(), 0);
    // Still 1, the count from CREATE_SUSPENDED: the scan left no extra suspend behind.
    EXPECT_EQ(t.Count(), 1u);
}

#ifndef _WIN64
// The 32-bit scan reads a 32-bit process's threads itself.
TEST(HardwareBreakpoints, SuspendedThreadIsReadAndLeftAsItWas) {
    ArmedThread t;
    TProcess p;
    p.PID = GetCurrentProcessId();
    p.Name = L"self.exe";
    p.Threads->Add(t.tid);
    p.Threads->Add(GetCurrentThreadId());  // its own thread is passed over
    // Only the armed thread is read, so one finding.
    EXPECT_EQ(GetHardwareBreakpoints(&p), 1);
    ASSERT_EQ(p.HookList->Count(), 1);
    EXPECT_EQ(p.HookList->GetItem(0)->dwSize, t.tid);
    EXPECT_EQ(p.HookList->GetItem(0)->sredInfo, L"Dr0 = 0x00001000");
    // The thread is back to its single suspend after being read.
    EXPECT_EQ(t.Count(), 1u);
}
#endif

}  // namespace
