// The hook scan driver against live 64-bit targets read through the real
// server: debug-register findings, a clean process, what a scan leaves
// behind, and the preparation on damaged images.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BufferImageSource.h"
#include "ChildProcess.h"
#include "LiveTargetTest.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "PlantedHooks.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "TestUtil.h"
#include "UIntList.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uScanDriver.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uProcessUtils.h"
#include "uTProcList.h"

namespace {

// A live 64-bit target, listed as the process list lists it (threads from
// the server), with its modules.
class LiveScan : public TLiveTargetTest<> {
protected:
    // Starts the scan target in mode and lists it.
    void Start(const std::wstring& mode) { List(L"scantarget", mode); }

    std::wstring Dump() {
        std::wstring s;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i) {
            THook* h = proc->HookList->GetItem(i);
            s += std::to_wstring(h->_Type) + L" " + h->sHookedObj + L" | " + h->sredInfo + L" | " + h->sOrgInstr +
                 L"\n";
        }
        return s + log.Dump();
    }
};

// ---------------------------------------------------------------------------
// Debug registers
// ---------------------------------------------------------------------------

TEST_F(LiveScan, ArmedDebugRegistersAreFoundWithTheirTexts) {
    ASSERT_NO_FATAL_FAILURE(Start(L"hwbp"));
    ScanHooks(*proc, false, false, true);
    ASSERT_NO_FATAL_FAILURE(planted::ExpectBreakpoints(*proc, target));
    EXPECT_EQ(proc->HookList->Count(), 7) << Dump();
    EXPECT_EQ(RedLines(), 0u) << Dump();
    EXPECT_EQ(log.Count(L"Reading process memory and mapping files for [" + std::to_wstring(target.Pid()) +
                        L"] target_scantarget.exe"),
              1u);
}

// ---------------------------------------------------------------------------
// What a scan leaves
// ---------------------------------------------------------------------------

// The live source, counting what it hands out and takes back, and noting
// each module's extents as the detectors saw them.
struct TCountingSource : TScanImageSource {
    int reads = 0, frees = 0, maps = 0, unmaps = 0;
    struct TSeen {
        uint64_t memSize, discSize;
        int64_t moduleSize;
        bool mem;
    };
    std::map<const TModule*, TSeen> seen;
    std::map<void*, const TModule*> views;
    std::map<const TModule*, uint64_t> copied;  // the size of each module's copy
    void* ReadMemory(TProcess& p, TModule& m, uint32_t size, TCoreScanThread* t) override {
        void* b = TScanImageSource::ReadMemory(p, m, size, t);
        reads += b != nullptr;
        if (b) copied[&m] = size;
        return b;
    }
    void FreeMemory(void* b) override {
        ++frees;
        TScanImageSource::FreeMemory(b);
    }
    void* MapFile(TModule& m, HANDLE& hFile, TCoreScanThread* t) override {
        void* v = TScanImageSource::MapFile(m, hFile, t);
        maps += v != nullptr;
        views[v] = &m;
        return v;
    }
    void UnmapFile(void* v) override {
        ++unmaps;
        const TModule* m = views[v];
        seen[m] = {m->MemSize, m->DiscSize, m->ModuleSize, m->pMem != nullptr};
        TScanImageSource::UnmapFile(v);
    }
};

TEST_F(LiveScan, EveryCopyAndViewIsReleasedAndExtentsAreTheImages) {
    ASSERT_NO_FATAL_FAILURE(Start(L"hwbp"));
    TCountingSource src;
    struct Worker : TCoreScanThread {
        TProcess* p;
        TScanImageSource* s;
        Worker(TProcess* p, TScanImageSource* s) : TCoreScanThread(true), p(p), s(s) {}
        void Execute() override { RunHookScan(*p, true, true, false, this, *s); }
    } w(proc, &src);
    std::map<const TModule*, int64_t> listed;
    int images = 0;
    for (TModule* m : *proc->ModList) {
        listed[m] = m->ModuleSize;
        images += m->ModState == modLinkedImage || m->ModState == modUnlinkedImage;
    }
    w.Start();
    while (!w.Finished()) CheckSynchronize(10);
    w.WaitFor();

    EXPECT_EQ(src.maps, images) << log.Dump();
    EXPECT_EQ(src.reads, images);
    EXPECT_EQ(src.reads, src.frees);
    EXPECT_EQ(src.maps, src.unmaps);
    for (TModule* m : *proc->ModList) {
        EXPECT_EQ(m->pMem, nullptr);
        EXPECT_EQ(m->pDisc, nullptr);
        EXPECT_EQ(m->IDH, nullptr);
        EXPECT_EQ(m->OrdList, nullptr);
        EXPECT_EQ(m->Relocs, nullptr);
        EXPECT_EQ(m->MemSize, 0u);
        EXPECT_EQ(m->DiscSize, 0u);
        if (m->ModState != modLinkedImage) continue;
        SCOPED_TRACE(std::string(m->SymHandle));
        EXPECT_TRUE(m->ValidPE);
        EXPECT_FALSE(m->SymHandle.empty());
        ASSERT_EQ(src.seen.count(m), 1u);
        // The copy as long as the listed size (given back as soon as both
        // passes were done with it); the view readable over the whole image.
        const auto& seen = src.seen[m];
        ASSERT_EQ(src.copied.count(m), 1u);
        EXPECT_EQ(src.copied[m], uint64_t(listed[m]));
        EXPECT_EQ(seen.discSize, uint64_t(seen.moduleSize));
        EXPECT_EQ(m->ModuleSize, seen.moduleSize);
    }
    EXPECT_EQ(proc->ModList->GetItem(0)->SymHandle, "TARGET_SCANTARGET_X64");
    EXPECT_EQ(RedLines(), 0u) << log.Dump();
}

// Wine lists a 32-bit process's own ntdll under the system folder, where the
// driver (redirection off) finds the 64-bit file. The exchange for the WOW64
// folder's file is decided by the target's width and the file, never by
// what the target's memory says.
TEST(LiveSource, Pe32ModuleListedUnderTheSystemFolderMapsThe32BitFile) {
    wchar_t sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
    const std::wstring listed = std::wstring(sys) + L"\\ntdll.dll";
    struct Case {
        const char* what;
        bool target64;
        eModType state;
        WORD memMagic;
        WORD fileMagic;
    } cases[] = {
        {"32-bit target's loader module: the 32-bit file", false, modLinkedImage, IMAGE_NT_OPTIONAL_HDR32_MAGIC,
         IMAGE_NT_OPTIONAL_HDR32_MAGIC},
        {"its memory saying PE32+: still the 32-bit file", false, modLinkedImage, IMAGE_NT_OPTIONAL_HDR64_MAGIC,
         IMAGE_NT_OPTIONAL_HDR32_MAGIC},
        {"32-bit target, no memory copy: the 32-bit file", false, modLinkedImage, 0, IMAGE_NT_OPTIONAL_HDR32_MAGIC},
        {"64-bit target whose memory says PE32: the listed file", true, modLinkedImage, IMAGE_NT_OPTIONAL_HDR32_MAGIC,
         IMAGE_NT_OPTIONAL_HDR64_MAGIC},
        {"32-bit target's unlinked image: the listed file", false, modUnlinkedImage, IMAGE_NT_OPTIONAL_HDR64_MAGIC,
         IMAGE_NT_OPTIONAL_HDR64_MAGIC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A memory copy that holds only headers of the kind given.
        std::vector<uint8_t> mem(0x1000, 0);
        mem[0] = 'M';
        mem[1] = 'Z';
        const LONG nt = 0x80;
        std::memcpy(mem.data() + 0x3C, &nt, 4);
        std::memcpy(mem.data() + nt + 24, &c.memMagic, 2);
        TProcess owner;
        owner.b64 = c.target64;
        TModule m;
        m.OwnerProcess = &owner;
        m.ModulePath = listed;
        m.ModState = c.state;
        if (c.memMagic) {
            m.pMem = mem.data();
            m.MemSize = mem.size();
        }
        ChangeFSRedirection(true);
        HANDLE hFile = nullptr;
        void* view = LiveImageSource().MapFile(m, hFile, nullptr);
        ChangeFSRedirection(false);
        ASSERT_NE(view, nullptr);
        const auto* v = static_cast<const uint8_t*>(view);
        LONG lfanew = 0;
        std::memcpy(&lfanew, v + 0x3C, 4);
        WORD magic = 0;
        std::memcpy(&magic, v + lfanew + 24, 2);
        EXPECT_EQ(magic, c.fileMagic);
        LiveImageSource().UnmapFile(view);
        if (hFile && hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    }
}

// ---------------------------------------------------------------------------
// A clean process
// ---------------------------------------------------------------------------

TEST_F(LiveScan, CleanProcessWithManySystemDllsGivesNoFinding) {
    ASSERT_NO_FATAL_FAILURE(Start(L"clean"));
    ASSERT_GE(target.U64("loaded"), 100u) << target.Get("missing");
    ASSERT_GE(proc->ModList->Count(), 100);
    ScanHooks(*proc, true, true, true);
    EXPECT_EQ(proc->HookList->Count(), 0) << Dump();
    EXPECT_EQ(RedLines(), 0u) << log.Dump();
    // Every loader module was prepared and scanned.
    for (TModule* m : *proc->ModList) {
        if (m->ModState == modLinkedImage) {
            EXPECT_TRUE(m->ValidPE && !m->SymHandle.empty()) << std::string(m->SymHandle);
        }
    }
}

// ---------------------------------------------------------------------------
// Leaks
// ---------------------------------------------------------------------------

struct TOwnUse {
    DWORD handles = 0;
    uint64_t privateBytes = 0;  // committed private pages of this process
    size_t imageViews = 0;      // allocations of image kind in this process
};

TOwnUse OwnUse() {
    TOwnUse u;
    // Handles probed one by one: the system's handle count is not kept here.
    for (uintptr_t h = 4; h < 0x10000; h += 4) {
        DWORD flags;
        u.handles += GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) != FALSE;
    }
    // Counted from the address space: the system's private-usage counter is
    // not kept up to date here.
    MEMORY_BASIC_INFORMATION mbi;
    const uint8_t* at = nullptr;
    const void* last = nullptr;
    while (VirtualQuery(at, &mbi, sizeof(mbi)) == sizeof(mbi)) {
        if (mbi.Type == MEM_PRIVATE && mbi.State == MEM_COMMIT) u.privateBytes += mbi.RegionSize;
        if (mbi.Type == MEM_IMAGE && mbi.AllocationBase != last) {
            ++u.imageViews;
            last = mbi.AllocationBase;
        }
        at = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
        if (uintptr_t(at) < uintptr_t(mbi.BaseAddress)) break;
    }
    return u;
}

TEST_F(LiveScan, FiftyScansOfOneTargetKeepHandlesAndPrivateBytesFlat) {
    ASSERT_NO_FATAL_FAILURE(Start(L"hwbp"));
    const TOwnUse before = OwnUse();
    ScanHooks(*proc, true, true, true);  // warm-up: first-use allocations
    ScanHooks(*proc, true, true, true);
    const TOwnUse warm = OwnUse();
    for (int i = 0; i < 48; ++i) ScanHooks(*proc, true, true, true);
    const TOwnUse after = OwnUse();
    EXPECT_EQ(after.imageViews, before.imageViews);
    // A lock gets its wait event the first time two threads meet on it (one
    // handle, once, whenever that happens); a leak per scan would add 48.
    EXPECT_LE(after.handles, warm.handles + 8) << warm.handles;
    // One leaked memory copy or view per scan would add megabytes.
    EXPECT_LT(after.privateBytes, warm.privateBytes + 1024 * 1024) << warm.privateBytes;
    EXPECT_EQ(proc->HookList->Count(), 7) << Dump();
    EXPECT_EQ(RedLines(), 0u) << log.Dump();
}

// ---------------------------------------------------------------------------
// Damaged images
// ---------------------------------------------------------------------------

// The bytes of a module of this process: its file mapped as an image, and
// its memory as loaded.
struct TOwnImages {
    std::vector<uint8_t> disc, mem;
    int64_t base = 0;
    std::wstring path;
};

bool OwnImages(HMODULE h, TOwnImages& out) {
    wchar_t path[MAX_PATH];
    out.path.assign(path, GetModuleFileNameW(h, path, MAX_PATH));
    MODULEINFO mi{};
    if (!GetModuleInformation(GetCurrentProcess(), h, &mi, sizeof(mi))) return false;
    out.base = int64_t(uintptr_t(h));
    const auto* p = static_cast<const uint8_t*>(mi.lpBaseOfDll);
    out.mem.assign(p, p + mi.SizeOfImage);
    HANDLE hFile = INVALID_HANDLE_VALUE;
    void* view = MapLocal(out.path, hFile, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    if (!view) return false;
    const auto* v = static_cast<const uint8_t*>(view);
    out.disc.assign(v, v + ReadableExtent(view));
    UnmapLocal(view);
    return out.disc.size() >= 0x1000;
}

// Places in a PE32+ image worth damaging: (offset, width).
std::vector<std::pair<uint32_t, uint32_t>> Fields(const std::vector<uint8_t>& img) {
    auto u32 = [&](uint64_t off) {
        uint32_t v = 0;
        if (off + 4 <= img.size()) std::memcpy(&v, img.data() + off, 4);
        return v;
    };
    std::vector<std::pair<uint32_t, uint32_t>> f;
    const uint32_t nt = u32(0x3C);
    const uint32_t opt = nt + 24;
    f.insert(f.end(), {{0, 2}, {0x3C, 4}, {nt, 4}, {nt + 6, 2}, {nt + 20, 2}, {opt, 2}, {opt + 56, 4}, {opt + 60, 4},
                       {opt + 108, 4}});
    for (uint32_t d = 0; d < 2; ++d) f.insert(f.end(), {{opt + 112 + d * 8, 4}, {opt + 116 + d * 8, 4}});
    const uint32_t nsec = img[nt + 6] | img[nt + 7] << 8;
    for (uint32_t i = 0; i < nsec; ++i) {
        const uint32_t sh = opt + 240 + i * 40;
        f.insert(f.end(), {{sh + 8, 4}, {sh + 12, 4}});
    }
    const uint32_t exp = u32(opt + 112), expSize = u32(opt + 116);
    for (uint32_t o = 12; o < 40; o += 4) f.push_back({exp + o, 4});
    const uint32_t nfun = u32(exp + 20), funcs = u32(exp + 28), names = u32(exp + 32), ords = u32(exp + 36);
    for (uint32_t i = 0; i < nfun && i < 64; ++i) f.push_back({funcs + i * 4, 4});
    for (uint32_t i = 0; i < u32(exp + 24) && i < 64; ++i) f.insert(f.end(), {{names + i * 4, 4}, {ords + i * 2, 2}});
    for (uint32_t o = 0; o < expSize; o += 1) f.push_back({exp + o, 1});  // names and forwarder texts
    const uint32_t imp = u32(opt + 120);
    for (uint32_t d = 0; u32(imp + d * 20 + 12) != 0 && d < 16; ++d) {
        const uint32_t desc = imp + d * 20;
        for (uint32_t o = 0; o < 20; o += 4) f.push_back({desc + o, 4});
        for (uint32_t arr : {u32(desc), u32(desc + 16)})
            for (uint32_t i = 0; i < 64 && arr && u32(arr + i * 8) | u32(arr + i * 8 + 4); ++i) {
                f.push_back({arr + i * 8, 8});
                f.push_back({arr + i * 8 + 4, 4});
                const uint32_t hint = u32(arr + i * 8);
                if (hint && hint < img.size()) f.push_back({hint + 2 + uint32_t(i % 8), 1});
            }
    }
    f.erase(std::remove_if(f.begin(), f.end(), [&](auto& x) { return uint64_t(x.first) + x.second > img.size(); }),
            f.end());
    return f;
}

TEST_F(LiveScan, DamagedImagesGiveRedLinesAndNoStrayRead) {
    // The fixture and everything it imports, from this process.
    HMODULE fix = LoadLibraryW(BinPath(L"symfix64.dll").c_str());
    ASSERT_NE(fix, nullptr);
    TProcess p;
    p.PID = GetCurrentProcessId();
    p.Name = L"self.exe";
    p.b64 = true;
    TBufferImageSource src;
    TModule* fixture = nullptr;
    TOwnImages clean;
    for (const wchar_t* name : {L"ntdll.dll", L"kernelbase.dll", L"kernel32.dll", L"msvcrt.dll", L"symfix64.dll"}) {
        const bool isFixture = name == std::wstring(L"symfix64.dll");
        TOwnImages im;
        ASSERT_TRUE(OwnImages(isFixture ? fix : GetModuleHandleW(name), im)) << name;
        auto* m = new TModule;
        m->OwnerProcess = &p;
        m->ModuleName = name;
        m->ModulePath = im.path;
        m->ModuleBase = im.base;
        m->ModuleSize = int64_t(im.mem.size());
        p.ModList->Add(m);
        src.images[m] = {im.disc, im.mem, true, !isFixture};
        fixture = m;
        clean = im;
    }

    // Undamaged: nothing to report.
    RunBufferScan(p, src, false, true, false);
    ASSERT_EQ(p.HookList->Count(), 0) << log.Dump();
    ASSERT_EQ(RedLines(), 0u) << log.Dump();

    const auto fields = Fields(clean.disc);
    ASSERT_GT(fields.size(), 100u);
    const uint32_t sizeOfImage = uint32_t(clean.disc.size());
    std::mt19937 rng(0x5EED1234u);
    auto pick = [&](uint64_t old) -> uint64_t {
        const uint64_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu,
                                   sizeOfImage - 1, sizeOfImage, sizeOfImage + 1, sizeOfImage - 4, sizeOfImage - 8,
                                   0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};
        switch (rng() % 4) {
            case 0: return values[rng() % (sizeof(values) / sizeof(values[0]))];
            case 1: return old + 1 - 2 * (rng() % 2);
            case 2: return old ^ (1ull << (rng() % 32));
            default: return uint64_t(rng()) | uint64_t(rng() % 2 ? rng() : 0) << 32;
        }
    };
    auto put = [](std::vector<uint8_t>& img, uint32_t off, uint32_t width, uint64_t v) {
        if (uint64_t(off) + width <= img.size()) std::memcpy(img.data() + off, &v, width);
    };

    constexpr int kRounds = 2000;
    size_t withRedLines = 0;
    for (int round = 0; round < kRounds; ++round) {
        TBufferImage im{clean.disc, clean.mem, true, false};
        const int changes = 1 + int(rng() % 3);
        for (int c = 0; c < changes; ++c) {
            const auto [off, width] = fields[rng() % fields.size()];
            uint64_t old = 0;
            std::memcpy(&old, im.disc.data() + off, width);
            const uint64_t v = pick(old);
            const unsigned where = rng() % 8;  // mostly the file, sometimes the memory copy, or both
            if (where < 5 || where == 7) put(im.disc, off, width, v);
            if (where >= 5) put(im.mem, off, width, v);
        }
        src.images[fixture] = im;
        log.Clear();
        RunBufferScan(p, src, false, true, false);
        ASSERT_EQ(src.Held(), 0u) << round;
        ASSERT_EQ(src.maps, src.unmaps) << round;
        withRedLines += RedLines() > 0;
        for (const auto& l : log.Lines())
            ASSERT_TRUE(l.colour == clLogRed || l.bold) << round << ": " << std::string(l.text.begin(), l.text.end());
    }
    // The damage reached the failure paths.
    EXPECT_GT(withRedLines, size_t(kRounds / 10));
    FreeLibrary(fix);
}

}  // namespace
