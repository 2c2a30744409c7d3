// Export- and import-table scans on module images prepared here: the table
// fixtures (tablefix, which imports from tableord by ordinal and from
// KERNEL32 by name) and KERNEL32, each as a file image registered with the
// symbol engine and a memory copy that a case changes, in PE32 and PE32+.
// Every image lies at the end of an allocation followed by a no-access page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SymEngine.h"
#include "SymTestSupport.h"
#include "SynthImage.h"
#include "TestUtil.h"
#include "UIntList.h"
#include "gClasses.h"
#include "uLog.h"
#include "uProcessUtils.h"
#include "uScanDriver.h"
#include "uScanImage.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"
#include "uTableHooks.h"

namespace {

constexpr size_t kPage = 0x1000;

// A read-write block that is an allocation of its own (as a mapped view
// is), between no-access reservations: the bytes end at the block's last
// page and begin at its base when their size is a page multiple.
struct Guarded {
    uint8_t* front = nullptr;
    uint8_t* alloc = nullptr;
    uint8_t* p = nullptr;
    size_t size = 0;
    explicit Guarded(size_t n) : size(n) {
        constexpr size_t kGranule = 0x10000;
        const size_t body = (n + kPage - 1) / kPage * kPage;
        for (int tries = 0; tries < 8 && !alloc; ++tries) {
            auto* r = static_cast<uint8_t*>(VirtualAlloc(nullptr, kGranule + body + kPage, MEM_RESERVE, PAGE_NOACCESS));
            if (!r) break;
            VirtualFree(r, 0, MEM_RELEASE);
            front = static_cast<uint8_t*>(VirtualAlloc(r, kGranule, MEM_RESERVE, PAGE_NOACCESS));
            alloc = static_cast<uint8_t*>(VirtualAlloc(r + kGranule, body + kPage, MEM_RESERVE, PAGE_NOACCESS));
            if (!front || !alloc) {
                if (front) VirtualFree(front, 0, MEM_RELEASE);
                if (alloc) VirtualFree(alloc, 0, MEM_RELEASE);
                front = alloc = nullptr;
            }
        }
        if (alloc) VirtualAlloc(alloc, body, MEM_COMMIT, PAGE_READWRITE);
        p = alloc ? alloc + body - n : nullptr;
    }
    ~Guarded() {
        if (alloc) VirtualFree(alloc, 0, MEM_RELEASE);
        if (front) VirtualFree(front, 0, MEM_RELEASE);
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
};

std::string Hex(uint64_t v, int digits) {
    char t[40];
    snprintf(t, sizeof(t), "0x%0*llX", digits, (unsigned long long)v);
    return t;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring Kernel32Path(bool pe64) {
    wchar_t dir[MAX_PATH];
    if (pe64 == (sizeof(void*) == 8)) {
        GetSystemDirectoryW(dir, MAX_PATH);
        return std::wstring(dir) + L"\\kernel32.dll";
    }
    GetWindowsDirectoryW(dir, MAX_PATH);
    return std::wstring(dir) + (pe64 ? L"\\sysnative\\kernel32.dll" : L"\\syswow64\\kernel32.dll");
}

// One module of the pretend target: its file image (a copy of the mapped
// file) and its memory copy, both in guarded blocks.
struct Img {
    std::unique_ptr<Guarded> disc, mem;
    std::vector<uint8_t> pristine;
    TModule* m = nullptr;
    bool pe64 = false;

    template <class T>
    T& F(uint64_t rva) {
        return *reinterpret_cast<T*>(disc->p + rva);
    }
    template <class T>
    T& M(uint64_t rva) {
        return *reinterpret_cast<T*>(mem->p + rva);
    }
    uint64_t Ptr(uint64_t rva) const {
        return pe64 ? *reinterpret_cast<uint64_t*>(mem->p + rva) : *reinterpret_cast<uint32_t*>(mem->p + rva);
    }
    void SetPtr(uint64_t rva, uint64_t v) {
        if (pe64)
            *reinterpret_cast<uint64_t*>(mem->p + rva) = v;
        else
            *reinterpret_cast<uint32_t*>(mem->p + rva) = uint32_t(v);
    }
    IMAGE_DATA_DIRECTORY Dir(int i) {
        IMAGE_DATA_DIRECTORY d{};
        DiscDirectory(*m, uint32_t(i), d);
        return d;
    }
    IMAGE_EXPORT_DIRECTORY& Exp() { return F<IMAGE_EXPORT_DIRECTORY>(Dir(0).VirtualAddress); }
    // The export slot RVA of an ordinal.
    uint64_t ExportSlot(uint32_t ordinal) { return Exp().AddressOfFunctions + 4ull * (ordinal - Exp().Base); }
    // RVA of a named export in the file image.
    uint32_t ExportRva(const std::string& name) {
        IMAGE_EXPORT_DIRECTORY& e = Exp();
        for (uint32_t i = 0; i < e.NumberOfNames; ++i) {
            if (name == reinterpret_cast<const char*>(disc->p + F<DWORD>(e.AddressOfNames + 4 * i)))
                return F<DWORD>(e.AddressOfFunctions + 4 * F<WORD>(e.AddressOfNameOrdinals + 2 * i));
        }
        ADD_FAILURE() << "no export " << name;
        return 0;
    }
};

// Header checks of the scan's preparation: MZ, PE, the optional-header
// magic, the header pointers at their fixed places.
bool PrepareHeaders(TModule& m) {
    m.INH32 = nullptr;
    m.INH64 = nullptr;
    m.SEC = nullptr;
    m.ValidPE = false;
    const TImageSpan d = DiscSpan(m);
    IMAGE_DOS_HEADER dos;
    DWORD sig = 0;
    WORD magic = 0;
    if (!d.Read(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return false;
    const uint64_t nt = uint32_t(dos.e_lfanew);
    if (!d.Read(nt, sig) || sig != IMAGE_NT_SIGNATURE) return false;
    if (!d.Read(nt + 4 + sizeof(IMAGE_FILE_HEADER), magic)) return false;
    auto* base = const_cast<uint8_t*>(d.Base);
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC && d.InRange(nt, sizeof(IMAGE_NT_HEADERS32))) {
        m.INH32 = reinterpret_cast<PIMAGE_NT_HEADERS32>(base + nt);
        m.SEC = reinterpret_cast<PIMAGE_SECTION_HEADER>(base + nt + 248);
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC && d.InRange(nt, sizeof(IMAGE_NT_HEADERS64))) {
        m.INH64 = reinterpret_cast<PIMAGE_NT_HEADERS64>(base + nt);
        m.SEC = reinterpret_cast<PIMAGE_SECTION_HEADER>(base + nt + 264);
    } else {
        return false;
    }
    m.ValidPE = true;
    return true;
}

class TablesTest : public SymSessionTest {
public:
    void SetUp() override {
        SymSessionTest::SetUp();
        proc.PID = 1234;
        proc.Name = L"app.exe";
        g_CorDllMain = true;
    }
    void TearDown() override {
        for (auto& i : imgs) {
            if (i->m->pDisc) kvsym::SymUnloadModule(GetCurrentProcess(), DWORD64(uintptr_t(i->m->pDisc)));
            delete i->m->OrdList;
            i->m->OrdList = nullptr;
        }
        proc.ModList->Clear();
        imgs.clear();
        SymSessionTest::TearDown();
    }

    // A module made from a DLL file at a pretend base.
    Img* Add(const std::wstring& path, const std::wstring& name, const std::string& reg, int64_t base) {
        HANDLE hf = INVALID_HANDLE_VALUE;
        void* view = MapLocal(path, hf, nullptr);
        if (hf != INVALID_HANDLE_VALUE) CloseHandle(hf);
        if (!view) return nullptr;
        auto* dos = static_cast<IMAGE_DOS_HEADER*>(view);
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(static_cast<uint8_t*>(view) + dos->e_lfanew);
        const bool pe64 = nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        const size_t size = pe64 ? reinterpret_cast<IMAGE_NT_HEADERS64*>(nt)->OptionalHeader.SizeOfImage
                                 : nt->OptionalHeader.SizeOfImage;
        auto img = std::make_unique<Img>();
        img->pe64 = pe64;
        img->disc = std::make_unique<Guarded>(size);
        img->mem = std::make_unique<Guarded>(size);
        std::memcpy(img->disc->p, view, size);
        UnmapLocal(view);
        std::memcpy(img->mem->p, img->disc->p, size);
        img->pristine.assign(img->disc->p, img->disc->p + size);
        TModule* m = new TModule;
        m->OwnerProcess = &proc;
        m->ModuleName = name;
        m->ModulePath = path;
        m->ModuleBase = base;
        m->ModuleSize = int64_t(size);
        m->ModState = m->ModBackup = modLinkedImage;
        m->IDH = reinterpret_cast<PIMAGE_DOS_HEADER>(img->disc->p);
        m->DiscSize = size;
        m->pMem = img->mem->p;
        m->MemSize = size;
        m->SymHandle = reg;
        PrepareHeaders(*m);
        m->pDisc = reinterpret_cast<void*>(uintptr_t(kvsym::SymLoadModule(
            GetCurrentProcess(), nullptr, nullptr, reg.c_str(), DWORD64(uintptr_t(img->disc->p)), 0)));
        proc.ModList->Add(m);
        img->m = m;
        imgs.push_back(std::move(img));
        return imgs.back().get();
    }

    // The target address of a registered export (forwarders followed by the
    // engine's own look-up of their text is not needed here: these are code).
    int64_t Target(Img* i, const std::string& name) { return i->m->ModuleBase + i->ExportRva(name); }

    // The export pass over every module, then the import pass over the
    // first (the others' memory copies hold no loader's values).
    void ScanAll() {
        for (auto& i : imgs) ScanEAT(&proc, i->m, nullptr);
        {
            TModule* m = imgs.front()->m;
            if (!m->ValidPE || !m->pDisc || !m->pMem) return;
            IMAGE_DATA_DIRECTORY d{};
            if (m->INH32)
                d = m->INH32->OptionalHeader.DataDirectory[1];
            else
                d = m->INH64->OptionalHeader.DataDirectory[1];
            ScanIAT(&proc, m, static_cast<uint8_t*>(m->pDisc) + d.VirtualAddress,
                    static_cast<uint8_t*>(m->pMem) + d.VirtualAddress, nullptr);
        }
    }

    std::vector<std::wstring> RedLines() {
        std::vector<std::wstring> r;
        for (auto& l : sink.lines)
            if (l.colour == clLogRed) r.push_back(Body(l.text));
        return r;
    }
    std::string Red() {
        std::string s;
        for (auto& l : RedLines()) s += std::string(l.begin(), l.end()) + "\n";
        return s;
    }

    TProcess proc;
    std::vector<std::unique_ptr<Img>> imgs;
};

// ---------------------------------------------------------------------------
// Both kinds: the fixture pair and KERNEL32 at bases that KERNEL32 lies above.
// ---------------------------------------------------------------------------

class TableKinds : public TablesTest, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override {
        TablesTest::SetUp();
        pe64 = GetParam();
        proc.b64 = pe64;
        const std::wstring bits = pe64 ? L"64" : L"32";
        const std::string suf = pe64 ? "_X64" : "_X86";
        fix = Add(BinPath(L"tablefix" + bits + L".dll"), L"tablefix" + bits + L".dll",
                  "TABLEFIX" + std::string(pe64 ? "64" : "32") + suf, 0x10000000);
        if (!fix) GTEST_SKIP() << "this build cannot map a file of that kind";
        ord = Add(BinPath(L"tableord" + bits + L".dll"), L"tableord" + bits + L".dll",
                  "TABLEORD" + std::string(pe64 ? "64" : "32") + suf, 0x30000000);
        k32 = Add(Kernel32Path(pe64), L"KERNEL32.dll", "KERNEL32" + suf, 0x7B600000);
        ASSERT_TRUE(fix && ord && k32) << Red();
        ASSERT_TRUE(fix->m->pDisc && ord->m->pDisc && k32->m->pDisc) << Red();
        digits = pe64 ? 16 : 8;
        pid = "[1234] app.exe";
        LimitImports();
        sink.lines.clear();
    }

    // The fixture's imports cut down to the tableord descriptor and three
    // KERNEL32 functions that KERNEL32 implements itself; the memory copy's
    // slots hold what a loader would put there.
    void LimitImports() {
        const IMAGE_DATA_DIRECTORY d = fix->Dir(1);
        std::vector<TImportBlock> keep;
        const uint64_t w = pe64 ? 8 : 4;
        for (uint32_t k = 0;; ++k) {
            TImportBlock b = fix->F<TImportBlock>(d.VirtualAddress + 20 * k);
            if (!b.dwName) break;
            const std::string dll = reinterpret_cast<const char*>(fix->disc->p + b.dwName);
            if (_stricmp(dll.c_str(), "KERNEL32.dll") == 0) {
                const char* wanted[] = {"GetComputerNameA", "GetProcessAffinityMask", "GetAtomNameA"};
                uint32_t n = 0;
                for (uint32_t i = 0;; ++i) {
                    uint64_t e = pe64 ? fix->F<uint64_t>(b.dwCharacteristics + w * i)
                                      : fix->F<uint32_t>(b.dwCharacteristics + w * i);
                    if (!e) break;
                    const std::string nm = reinterpret_cast<const char*>(fix->disc->p + uint32_t(e) + 2);
                    for (const char* x : wanted) {
                        if (nm != x) continue;
                        for (uint32_t arr : {b.dwCharacteristics, b.pFirstThunk}) {
                            if (pe64)
                                fix->F<uint64_t>(arr + w * n) = e;
                            else
                                fix->F<uint32_t>(arr + w * n) = uint32_t(e);
                        }
                        fix->SetPtr(b.pFirstThunk + w * n, Target(k32, nm));
                        names.push_back(nm);
                        slots[nm] = b.pFirstThunk + w * n;
                        ++n;
                    }
                }
                for (uint32_t arr : {b.dwCharacteristics, b.pFirstThunk}) {
                    if (pe64)
                        fix->F<uint64_t>(arr + w * n) = 0;
                    else
                        fix->F<uint32_t>(arr + w * n) = 0;
                }
                fix->SetPtr(b.pFirstThunk + w * n, 0);
                k32Desc = uint32_t(20 * keep.size());
                keep.push_back(b);
            } else if (dll.rfind("tableord", 0) == 0) {
                for (uint32_t i = 0; i < 2; ++i) {
                    const uint64_t e =
                        pe64 ? fix->F<uint64_t>(b.pFirstThunk + w * i) : fix->F<uint32_t>(b.pFirstThunk + w * i);
                    const uint32_t o = uint32_t(e & 0xFFFF);
                    const std::string nm = "Ordinal" + std::to_string(o);
                    kvsym::SymFromName(GetCurrentProcess(), (ord->m->SymHandle + "!" + nm).c_str(), rec.rec());
                    fix->SetPtr(b.pFirstThunk + w * i, ord->m->ModuleBase + (rec->Address - rec->ModBase));
                    slots[nm] = b.pFirstThunk + w * i;
                }
                keep.push_back(b);
            }
        }
        ASSERT_EQ(keep.size(), 2u);
        for (size_t k = 0; k <= keep.size(); ++k) {
            TImportBlock b = k < keep.size() ? keep[k] : TImportBlock{};
            fix->F<TImportBlock>(d.VirtualAddress + 20 * k) = b;
            fix->M<TImportBlock>(d.VirtualAddress + 20 * k) = b;
        }
        // The file image changed: register it again.
        kvsym::SymUnloadModule(GetCurrentProcess(), DWORD64(uintptr_t(fix->m->pDisc)));
        ASSERT_NE(kvsym::SymLoadModule(GetCurrentProcess(), nullptr, nullptr, fix->m->SymHandle.c_str(),
                                       DWORD64(uintptr_t(fix->m->pDisc)), 0),
                  0u);
    }

    std::wstring Red3(int64_t expected, int64_t found, const std::string& sym) {
        return W(Hex(uint64_t(expected), digits) + " => [" + Hex(uint64_t(found), digits) + "] :: " + sym);
    }

    bool pe64 = false;
    int digits = 8;
    std::string pid;
    Img *fix = nullptr, *ord = nullptr, *k32 = nullptr;
    std::vector<std::string> names;
    std::map<std::string, uint64_t> slots;
    uint32_t k32Desc = 0;  // offset of the KERNEL32 descriptor in the table
    SymRecord rec;
};

std::string ModName(Img* i) { return std::string(i->m->ModuleName.begin(), i->m->ModuleName.end()); }

TEST_P(TableKinds, UntouchedTablesGiveNoFindingAndAFullOrdinalList) {
    ScanAll();
    EXPECT_EQ(proc.HookList->Count(), 0);
    EXPECT_TRUE(RedLines().empty()) << Red();
    ASSERT_NE(fix->m->OrdList, nullptr);
    EXPECT_EQ(fix->m->OrdList->GetCount(), int32_t(fix->Exp().NumberOfFunctions));
    EXPECT_EQ(fix->m->nBase, 1);
    EXPECT_EQ(fix->m->OrdList->Get(0), fix->ExportRva("TfAlpha"));
    EXPECT_EQ(ord->m->nBase, 7);
}

struct ExportCase {
    const char* what;
    uint32_t ordinal;                                  // slot changed
    std::function<int64_t(Img*, Img*, Img*)> to;       // new target address
    int type;                                          // -1: no finding
    std::function<std::string(Img*, Img*, Img*)> sym;  // symbol of the found address
};

TEST_P(TableKinds, ChangedExportSlots) {
    const ExportCase cases[] = {
        {"to another function of the module", 1,
         [](Img* f, Img*, Img*) { return f->m->ModuleBase + f->ExportRva("TfBeta"); }, htEATLocal,
         [](Img* f, Img*, Img*) { return ModName(f) + "!TfBeta"; }},
        {"to the first byte past the module", 3, [](Img* f, Img*, Img*) { return f->m->ModuleBase + f->m->ModuleSize; },
         htEATIntermodular, nullptr},
        {"into KERNEL32", 3,
         [](Img*, Img*, Img* k) { return k->m->ModuleBase + k->ExportRva("GetActiveProcessorCount"); },
         htEATIntermodular, [](Img*, Img*, Img* k) { return ModName(k) + "!GetActiveProcessorCount"; }},
        {"forwarder led exactly to its forward target", 6,
         [](Img*, Img*, Img* k) { return k->m->ModuleBase + k->ExportRva("GetDllDirectoryA"); }, -1, nullptr},
        {"forwarder cleared (leads nowhere)", 6, [](Img* f, Img*, Img*) { return f->m->ModuleBase; }, -1, nullptr},
        {"forwarder led elsewhere", 6,
         [](Img*, Img*, Img* k) { return k->m->ModuleBase + k->ExportRva("GetAtomNameA"); }, htEATIntermodular,
         [](Img*, Img*, Img* k) { return ModName(k) + "!GetAtomNameA"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proc.HookList->Clear();
        for (auto& i : imgs) {
            delete i->m->OrdList;
            i->m->OrdList = nullptr;
        }
        const uint64_t slot = fix->ExportSlot(c.ordinal);
        const uint32_t fileRva = fix->F<DWORD>(slot);
        const int64_t to = c.to(fix, ord, k32);
        fix->M<DWORD>(slot) = uint32_t(to - fix->m->ModuleBase);
        ScanEAT(&proc, fix->m, nullptr);
        fix->M<DWORD>(slot) = fileRva;
        if (c.type < 0) {
            EXPECT_EQ(proc.HookList->Count(), 0);
            continue;
        }
        ASSERT_EQ(proc.HookList->Count(), 1) << Red();
        THook* h = proc.HookList->GetItem(0);
        EXPECT_EQ(h->_Type, c.type);
        EXPECT_EQ(h->dwVAStart, fix->m->ModuleBase + int64_t(slot));
        EXPECT_EQ(h->dwSize, 4u);
        EXPECT_EQ(h->Original, fileRva);
        EXPECT_EQ(h->OwnerModule, fix->m);
        const std::string obj = c.ordinal == 1 ? "TfAlpha" : c.ordinal == 3 ? "TfGamma" : "TfFwdRedirect";
        EXPECT_EQ(h->sHookedObj, W(pid + "->" + ModName(fix) + "!" + obj));
        EXPECT_EQ(h->sredInfo,
                  Red3(fix->m->ModuleBase + fileRva, to, c.sym ? c.sym(fix, ord, k32) : Hex(uint64_t(to), digits)));
    }
    EXPECT_TRUE(RedLines().empty()) << Red();
}

TEST_P(TableKinds, ExportHeaderFaultsStopTheModuleWithOneRedLine) {
    const std::string n = ModName(fix);
    const uint32_t dir = fix->Dir(0).VirtualAddress;
    struct Case {
        const char* what;
        std::function<void()> apply;
        std::string line;
    } cases[] = {
        {"NumberOfFunctions", [&] { fix->M<IMAGE_EXPORT_DIRECTORY>(dir).NumberOfFunctions += 1; },
         "[EAT-SCAN] (" + n + ") NumberOfFunctions mismatch! File:6, Memory:7 "},
        {"NumberOfNames", [&] { fix->M<IMAGE_EXPORT_DIRECTORY>(dir).NumberOfNames = 0xFFFFFFFF; },
         "[EAT-SCAN] (" + n + ") NumberOfNames mismatch! File:6, Memory:-1 "},
        {"Base", [&] { fix->M<IMAGE_EXPORT_DIRECTORY>(dir).Base = 2; },
         "[EAT-SCAN] (" + n + ") Ordinal-Base mismatch! File:1, Memory:2 "},
        {"memory copy ends inside the directory", [&] { fix->m->MemSize = dir + 39; },
         "[EAT-SCAN] Memory Image [" + Hex(0x10000000, 8) + "](" + n + ") has corrupted Exporttable!"},
        {"no memory copy", [&] { fix->m->pMem = nullptr; },
         "[EAT-SCAN] Memory Image [" + Hex(0x10000000, 8) + "](" + n + ") has corrupted Exporttable!"},
        {"directory past the file image", [&] { fix->m->DiscSize = dir + 20; },
         "[EAT-SCAN] " + n + " has broken(?) Exporttable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.lines.clear();
        c.apply();
        ScanEAT(&proc, fix->m, nullptr);
        EXPECT_EQ(RedLines(), std::vector<std::wstring>{W(c.line)});
        EXPECT_EQ(fix->m->OrdList, nullptr);
        EXPECT_EQ(proc.HookList->Count(), 0);
        std::memcpy(fix->disc->p, fix->pristine.data(), fix->pristine.size());
        std::memcpy(fix->mem->p, fix->pristine.data(), fix->pristine.size());
        fix->m->pMem = fix->mem->p;
        fix->m->MemSize = fix->m->DiscSize = fix->pristine.size();
    }
}

// The loader reads only the slot it needs, so a slot array that claims more
// than the images hold still has its slots compared as far as both images
// (and, for the file, the export directory) reach; the rest gives one red
// line.
TEST_P(TableKinds, SlotArraysThatRunOutAreComparedAsFarAsTheyReach) {
    const std::string n = ModName(fix);
    const uint32_t dir = fix->Dir(0).VirtualAddress;
    const std::string broken = "[EAT-SCAN] " + n + " has broken(?) Exporttable";
    const std::string corrupted =
        "[EAT-SCAN] Memory Image [" + Hex(0x10000000, 8) + "](" + n + ") has corrupted Exporttable!";
    auto count = [&](uint32_t c) {
        fix->F<IMAGE_EXPORT_DIRECTORY>(dir).NumberOfFunctions = c;
        fix->M<IMAGE_EXPORT_DIRECTORY>(dir).NumberOfFunctions = c;
    };
    struct Case {
        const char* what;
        std::function<void()> apply;
        std::vector<std::string> lines;
        int32_t ordinals;  // entries of OrdList
        bool found;        // the hooked first slot lies inside both images
    } cases[] = {
        {"count 0x1000000", [&] { count(0x1000000); }, {broken}, 0x10000, true},
        {"count 0xFFFFFFFF", [&] { count(0xFFFFFFFF); }, {broken}, 0x10000, true},
        {"count 0x40000000", [&] { count(0x40000000); }, {broken}, 0x10000, true},
        {"count 0x10000", [&] { count(0x10000); }, {broken}, 0x10000, true},
        {"memory slot array past the memory copy",
         [&] { fix->M<IMAGE_EXPORT_DIRECTORY>(dir).AddressOfFunctions = 0xFFFFFFFC; }, {corrupted}, 6, false},
        {"memory copy ending after the first slot",
         [&] { fix->m->MemSize = fix->Exp().AddressOfFunctions + 4; }, {corrupted}, 6, true},
    };
    const uint64_t slot = fix->ExportSlot(1);  // TfAlpha
    const uint32_t fileRva = fix->F<DWORD>(slot);
    const uint32_t beta = fix->ExportRva("TfBeta");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.lines.clear();
        proc.HookList->Clear();
        delete fix->m->OrdList;
        fix->m->OrdList = nullptr;
        c.apply();
        fix->M<DWORD>(slot) = beta;
        ScanEAT(&proc, fix->m, nullptr);
        std::vector<std::wstring> want;
        for (const auto& l : c.lines) want.push_back(W(l));
        EXPECT_EQ(RedLines(), want);
        // The hooked first slot is found whatever the count claims.
        ASSERT_EQ(proc.HookList->Count(), c.found ? 1 : 0) << Red();
        if (c.found) {
            EXPECT_EQ(proc.HookList->GetItem(0)->_Type, htEATLocal);
            EXPECT_EQ(proc.HookList->GetItem(0)->dwVAStart, fix->m->ModuleBase + int64_t(slot));
        }
        ASSERT_NE(fix->m->OrdList, nullptr);
        EXPECT_EQ(fix->m->OrdList->GetCount(), c.ordinals);
        EXPECT_EQ(fix->m->OrdList->Get(0), fileRva);
        EXPECT_EQ(fix->m->OrdList->Get(c.ordinals - 1), c.ordinals == 6 ? fix->F<DWORD>(fix->ExportSlot(6)) : 0);
        std::memcpy(fix->disc->p, fix->pristine.data(), fix->pristine.size());
        std::memcpy(fix->mem->p, fix->pristine.data(), fix->pristine.size());
        fix->m->MemSize = fix->m->DiscSize = fix->pristine.size();
    }
    delete fix->m->OrdList;
    fix->m->OrdList = nullptr;
}

TEST_P(TableKinds, ExportDirectoryBeyondNumberOfRvaAndSizesIsAbsent) {
    IMAGE_NT_HEADERS32* nt32 = fix->m->INH32;
    if (nt32)
        nt32->OptionalHeader.NumberOfRvaAndSizes = 0;
    else
        fix->m->INH64->OptionalHeader.NumberOfRvaAndSizes = 0;
    ScanAll();
    EXPECT_EQ(fix->m->OrdList, nullptr);
    EXPECT_EQ(proc.HookList->Count(), 0);
    EXPECT_TRUE(RedLines().empty()) << Red();
}

struct ImportCase {
    const char* what;
    std::string slot;                         // import name or "Ordinal<n>"
    std::function<uint64_t(TableKinds*)> to;  // new slot value
    int type;
    std::function<std::string(TableKinds*)> sym;  // symbol text of the found address
};

TEST_P(TableKinds, ChangedImportSlots) {
    const ImportCase cases[] = {
        {"inside the imported module", "GetComputerNameA",
         [](TableKinds* t) { return uint64_t(t->Target(t->k32, "GetAtomNameA")); }, htIATLocal,
         [](TableKinds* t) { return ModName(t->k32) + "!GetAtomNameA"; }},
        {"into another module", "GetProcessAffinityMask",
         [](TableKinds* t) { return uint64_t(t->Target(t->ord, "TordNamed")); }, htIATIntermodular,
         [](TableKinds* t) { return ModName(t->ord) + "!TordNamed"; }},
        {"outside every module", "GetAtomNameA", [](TableKinds*) { return uint64_t(0x50000000); }, htIATIntermodular,
         [](TableKinds* t) { return Hex(0x50000000, t->digits); }},
        {"ordinal import inside its module", "Ordinal7",
         [](TableKinds* t) { return uint64_t(t->Target(t->ord, "TordOther")); }, htIATLocal,
         [](TableKinds* t) { return ModName(t->ord) + "!TordOther"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proc.HookList->Clear();
        for (auto& i : imgs) {
            delete i->m->OrdList;
            i->m->OrdList = nullptr;
        }
        const uint64_t slot = slots.at(c.slot);
        const uint64_t old = fix->Ptr(slot);
        const uint64_t to = c.to(this);
        fix->SetPtr(slot, to);
        ScanAll();
        fix->SetPtr(slot, old);
        ASSERT_EQ(proc.HookList->Count(), 1) << Red();
        THook* h = proc.HookList->GetItem(0);
        EXPECT_EQ(h->_Type, c.type);
        EXPECT_EQ(h->dwVAStart, int64_t(old));
        EXPECT_EQ(h->Original, int64_t(old));
        EXPECT_EQ(h->dwSize, 4u);
        EXPECT_EQ(h->OwnerModule, fix->m);
        if (c.slot.rfind("Ordinal", 0) == 0)
            EXPECT_EQ(h->sHookedObj, W(pid + "->" + ModName(ord) + "!" + c.slot));
        else
            EXPECT_EQ(h->sHookedObj, W(pid + "!" + ModName(fix) + "->IMPORTS(" + ModName(k32) + ")!" + c.slot));
        EXPECT_EQ(h->sredInfo, Red3(int64_t(old), int64_t(to), c.sym(this)));
    }
    EXPECT_TRUE(RedLines().empty()) << Red();
}

TEST_P(TableKinds, HomonymousModuleGetsItsOwnKind) {
    Img* twin = Add(Kernel32Path(pe64), L"kernel32.DLL", k32->m->SymHandle + "_", 0x60000000);
    ASSERT_NE(twin, nullptr);
    k32->m->DupMod = twin->m;
    twin->m->DupMod = k32->m;
    const uint64_t slot = slots.at("GetComputerNameA");
    fix->SetPtr(slot, twin->m->ModuleBase + twin->ExportRva("GetComputerNameA"));
    ScanAll();
    ASSERT_EQ(proc.HookList->Count(), 1) << Red();
    EXPECT_EQ(proc.HookList->GetItem(0)->_Type, htIATHomonymous);
}

TEST_P(TableKinds, ImportFaults) {
    const uint32_t dir = fix->Dir(1).VirtualAddress;
    const std::string n = ModName(fix);
    struct Case {
        const char* what;
        std::function<void()> apply;
        std::vector<std::string> lines;
        int findings;
    } cases[] = {
        {"imported module unknown",
         [&] {
             const uint32_t nameRva = fix->F<TImportBlock>(dir + k32Desc).dwName;
             std::memcpy(&fix->F<char>(nameRva), "NOTHERE.dll", 12);
         },
         {"Failure: Import-Dll not found [NOTHERE.dll]; Imported from [" + n + "]"},
         0},
        {"empty module name in the memory copy",
         [&] { fix->M<char>(fix->F<TImportBlock>(dir).dwName) = 0; },
         {"[IAT-Scan] Bad Read-Ptr in " + n},
         0},
        {"zero name in the memory copy ends the walk",
         [&] {
             fix->M<TImportBlock>(dir).dwName = 0;
             fix->SetPtr(slots.at("GetComputerNameA"), 1);
         },
         {},
         0},
        {"no export list for an ordinal import",
         [&] { ord->m->IDH = nullptr; },
         {"Failure getting SymAddress for Ordinal [7] - [" + ModName(ord) + "] nBase: 7  -- ORDLIST NIL -- ",
          "Failure getting SymAddress for Ordinal [8] - [" + ModName(ord) + "] nBase: 7  -- ORDLIST NIL -- "},
         0},
        {"descriptor table past the file image",
         [&] {
             // The first descriptor moved to the last 20 bytes of the image.
             const uint32_t end = uint32_t(fix->pristine.size());
             fix->F<TImportBlock>(end - 20) = fix->F<TImportBlock>(dir);
             fix->M<TImportBlock>(end - 20) = fix->F<TImportBlock>(dir);
             if (fix->m->INH32)
                 fix->m->INH32->OptionalHeader.DataDirectory[1].VirtualAddress = end - 20;
             else
                 fix->m->INH64->OptionalHeader.DataDirectory[1].VirtualAddress = end - 20;
         },
         {"[ScanIAT] Import descriptor of " + n + " at RVA " + Hex(uint32_t(fix->pristine.size()), 8) +
          " lies outside its images"},
         0},
        {"thunk array past the memory copy ends that descriptor",
         [&] {
             fix->M<TImportBlock>(dir + k32Desc).pFirstThunk = 0xFFFFFFF0;
             fix->F<TImportBlock>(dir + k32Desc).pFirstThunk = 0xFFFFFFF0;
         },
         {},
         0},
        {"unreadable hint/name record",
         [&] {
             const TImportBlock b = fix->F<TImportBlock>(dir + k32Desc);
             if (pe64)
                 fix->F<uint64_t>(b.pFirstThunk) = 0x7FFFFFF0;
             else
                 fix->F<uint32_t>(b.pFirstThunk) = 0x7FFFFFF0;
         },
         {"=> Name Import <UNREADABLE> imported from [" + n + "]"},
         0},
        {"name missing everywhere",
         [&] {
             const TImportBlock b = fix->F<TImportBlock>(dir + k32Desc);
             const uint32_t rva = pe64 ? uint32_t(fix->F<uint64_t>(b.pFirstThunk)) : fix->F<uint32_t>(b.pFirstThunk);
             std::memcpy(&fix->F<char>(rva + 2), "NoSuchName", 11);
         },
         {"Failure getting SymAddress for Import [" + k32->m->SymHandle + "!NoSuchName] -- 0x00000490 (" +
          [] {
              auto s = SysErrorMessage(0x490);
              return std::string(s.begin(), s.end());
          }() +
          ")"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.lines.clear();
        proc.HookList->Clear();
        for (auto& i : imgs) {
            delete i->m->OrdList;
            i->m->OrdList = nullptr;
        }
        // Both images as the set-up left them, then the fault.
        const std::vector<uint8_t> f(fix->disc->p, fix->disc->p + fix->pristine.size());
        const std::vector<uint8_t> m(fix->mem->p, fix->mem->p + fix->pristine.size());
        c.apply();
        ScanAll();
        std::vector<std::wstring> want;
        for (auto& l : c.lines) want.push_back(W(l));
        EXPECT_EQ(RedLines(), want);
        EXPECT_EQ(proc.HookList->Count(), c.findings);
        std::memcpy(fix->disc->p, f.data(), f.size());
        std::memcpy(fix->mem->p, m.data(), m.size());
        fix->m->DiscSize = f.size();
        ord->m->IDH = reinterpret_cast<PIMAGE_DOS_HEADER>(ord->disc->p);
    }
}

TEST_P(TableKinds, BoundImportTakesItsNamesFromTheOriginalThunks) {
    const uint32_t dir = fix->Dir(1).VirtualAddress;
    TImportBlock& b = fix->F<TImportBlock>(dir + k32Desc);
    b.dwTimeDateStamp = 0xFFFFFFFF;
    // A bound table holds addresses where an unbound one holds name RVAs.
    for (uint32_t i = 0; i < names.size(); ++i) {
        if (pe64)
            fix->F<uint64_t>(b.pFirstThunk + 8 * i) = fix->M<uint64_t>(b.pFirstThunk + 8 * i);
        else
            fix->F<uint32_t>(b.pFirstThunk + 4 * i) = fix->M<uint32_t>(b.pFirstThunk + 4 * i);
    }
    ScanAll();
    EXPECT_EQ(proc.HookList->Count(), 0);
    EXPECT_TRUE(RedLines().empty()) << Red();
}

// Cases of one kind of image only.
class WideTables : public TableKinds {};
class NarrowTables : public TableKinds {};

TEST_P(WideTables, WideEntryWithZeroLowHalfIsNoEndOfTheTable) {
    const uint64_t slot = slots.at("GetComputerNameA");
    fix->SetPtr(slot, 0x0000000100000000ull);
    ScanAll();
    ASSERT_EQ(proc.HookList->Count(), 1) << Red();
    EXPECT_EQ(proc.HookList->GetItem(0)->sredInfo,
              Red3(Target(k32, "GetComputerNameA"), 0x100000000ll, Hex(0x100000000ull, 16)));
}

// Where the expected address of one entry comes from: the homonym, the
// KERNEL32/KERNELBASE partner, an api-set host, a forwarder behind an
// ordinal, and the entries that are never reported.
TEST_P(TableKinds, ResolutionPaths) {
    Img* kb = Add(Kernel32Path(pe64).substr(0, Kernel32Path(pe64).size() - 12) + L"kernelbase.dll", L"KERNELBASE.dll",
                  std::string("KERNELBASE") + (pe64 ? "_X64" : "_X86"), 0x40000000);
    ASSERT_NE(kb, nullptr);
    TModule* apiset = new TModule;
    apiset->ModuleName = L"api-ms-win-test-l1-1-0.dll";
    apiset->ModState = apiset->ModBackup = modVirtual;
    apiset->SymHandle = std::string("API-MS-WIN-TEST-L1-1-0") + (pe64 ? "_X64" : "_X86");
    apiset->DupMod = k32->m;
    proc.ModList->Add(apiset);

    const uint32_t dir = fix->Dir(1).VirtualAddress;
    const uint64_t w = pe64 ? 8 : 4;
    const TImportBlock kd = fix->F<TImportBlock>(dir + k32Desc);
    const TImportBlock od = fix->F<TImportBlock>(dir + (k32Desc ? 0 : 20));
    const uint64_t slot = kd.pFirstThunk;         // first KERNEL32 entry
    const uint64_t ordSlot = od.pFirstThunk + w;  // second tableord entry
    const std::string ordName = ModName(ord);
    const std::string notFound = [] {
        auto s = SysErrorMessage(0x490);
        return std::string(s.begin(), s.end());
    }();
    auto setEntry = [&](uint64_t arrays[2], uint64_t v) {
        for (int a = 0; a < 2; ++a) {
            if (pe64)
                fix->F<uint64_t>(arrays[a]) = v;
            else
                fix->F<uint32_t>(arrays[a]) = uint32_t(v);
        }
    };
    // The first KERNEL32 entry imports name from the module named dll (the
    // texts go into the DOS stub, which nothing else reads).
    auto importName = [&](const std::string& dll, const std::string& name) {
        if (!dll.empty()) {
            std::memcpy(&fix->F<char>(0x40), dll.c_str(), dll.size() + 1);
            std::memcpy(&fix->M<char>(0x40), dll.c_str(), dll.size() + 1);
            fix->F<TImportBlock>(dir + k32Desc).dwName = 0x40;
            fix->M<TImportBlock>(dir + k32Desc).dwName = 0x40;
        }
        fix->F<uint16_t>(0x60) = 0;
        std::memcpy(&fix->F<char>(0x62), name.c_str(), name.size() + 1);
        uint64_t arrays[2] = {kd.dwCharacteristics, kd.pFirstThunk};
        setEntry(arrays, 0x60);
    };
    auto importOrdinal = [&](uint32_t n) {
        uint64_t arrays[2] = {od.dwCharacteristics + w, od.pFirstThunk + w};
        setEntry(arrays, (pe64 ? 0x8000000000000000ull : 0x80000000ull) | n);
    };
    auto at = [](Img* i, const char* name) { return [i, name] { return i->m->ModuleBase + i->ExportRva(name); }; };
    auto fixed = [](int64_t v) { return [v] { return v; }; };
    struct Case {
        const char* what;
        std::function<void()> setup;
        bool ordinalSlot;
        std::function<int64_t()> found;     // the slot's value
        std::function<int64_t()> expected;  // dwVAStart of the finding; nullptr: no finding
        int type;
        std::string line;  // the one red line, if any
    } cases[] = {
        {"missing in the module, found in its homonym",
         [&] {
             k32->m->DupMod = ord->m;
             importName("", "TordNamed");
         },
         false, at(ord, "TordNamed"), nullptr, 0, ""},
        {"homonym's export, slot elsewhere",
         [&] {
             k32->m->DupMod = ord->m;
             importName("", "TordNamed");
         },
         false, at(ord, "TordOther"), at(ord, "TordNamed"), htIATIntermodular, ""},
        {"missing in the module and its homonym",
         [&] {
             k32->m->DupMod = ord->m;
             importName("", "NoSuchName");
         },
         false, fixed(0x50000000), nullptr, 0,
         "Failure getting SymAddress for Import [" + ord->m->SymHandle + "!NoSuchName] -- 0x00000490 (" + notFound +
             ")"},
        {"KERNEL32 import led to KERNELBASE's function of that name", [&] { importName("", "GetTickCount"); }, false,
         at(kb, "GetTickCount"), nullptr, 0, ""},
        {"KERNEL32 import led elsewhere is named by the partner's export", [&] { importName("", "GetTickCount"); },
         false, fixed(0x50000000), at(kb, "GetTickCount"), htIATIntermodular, ""},
        {"_CorDllMain is exempt", [&] { importName(ordName, "_CorDllMain"); }, false, fixed(0x50000000), nullptr, 0,
         ""},
        {"_CorDllMain compared when the option is off",
         [&] {
             g_CorDllMain = false;
             importName(ordName, "_CorDllMain");
         },
         false, fixed(0x50000000), at(ord, "TordOther"), htIATIntermodular, ""},
        {"api-set name compared against its host", [&] { importName("api-ms-win-test-l1-1-0.dll", "GetAtomNameA"); },
         false, at(k32, "GetProcessAffinityMask"), at(k32, "GetAtomNameA"), htIATLocal, ""},
        {"ordinal below the ordinal base", [&] { importOrdinal(3); }, true, fixed(0x50000000), nullptr, 0,
         "Failure getting SymAddress for Ordinal [3] - [" + ordName + "] nBase: 7"},
        {"ordinal past the export list", [&] { importOrdinal(13); }, true, fixed(0x50000000), nullptr, 0,
         "Failure getting SymAddress for Ordinal [13] - [" + ordName + "] nBase: 7"},
        {"ordinal forwarder led to its end", [&] { importOrdinal(12); }, true, at(k32, "GetAtomNameA"), nullptr, 0, ""},
        {"ordinal forwarder led elsewhere", [&] { importOrdinal(12); }, true, at(ord, "TordOther"),
         at(k32, "GetAtomNameA"), htIATLocal, ""},
    };
    const std::vector<uint8_t> f(fix->disc->p, fix->disc->p + fix->pristine.size());
    const std::vector<uint8_t> m(fix->mem->p, fix->mem->p + fix->pristine.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.lines.clear();
        proc.HookList->Clear();
        for (auto& i : imgs) {
            delete i->m->OrdList;
            i->m->OrdList = nullptr;
        }
        c.setup();
        const int64_t found = c.found();
        fix->SetPtr(c.ordinalSlot ? ordSlot : slot, uint64_t(found));
        ScanAll();
        EXPECT_EQ(RedLines(), c.line.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{W(c.line)});
        if (c.expected) {
            ASSERT_EQ(proc.HookList->Count(), 1) << Red();
            THook* h = proc.HookList->GetItem(0);
            EXPECT_EQ(h->_Type, c.type);
            EXPECT_EQ(h->dwVAStart, c.expected());
            if (c.ordinalSlot) {
                EXPECT_EQ(h->sHookedObj, W(pid + "->" + ModName(k32) + "!GetAtomNameA"));
            }
        } else {
            EXPECT_EQ(proc.HookList->Count(), 0);
        }
        std::memcpy(fix->disc->p, f.data(), f.size());
        std::memcpy(fix->mem->p, m.data(), m.size());
        k32->m->DupMod = nullptr;
        g_CorDllMain = true;
    }
}

// 64-bit targets do not wrap.
TEST_P(NarrowTables, ExportSlotPast4GBWrapsOnA32BitTarget) {
    const uint64_t slot = fix->ExportSlot(1);
    fix->M<DWORD>(slot) = 0xFFFFF000;
    ScanEAT(&proc, fix->m, nullptr);
    ASSERT_EQ(proc.HookList->Count(), 1);
    THook* h = proc.HookList->GetItem(0);
    EXPECT_EQ(h->_Type, htEATIntermodular);
    EXPECT_EQ(h->sredInfo, Red3(0x10000000 + fix->F<DWORD>(slot), 0x0FFFF000, "0x0FFFF000"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TableKinds, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "PE32plus" : "PE32"); });
INSTANTIATE_TEST_SUITE_P(Kinds, WideTables, ::testing::Values(true), [](const auto&) { return std::string("PE32plus"); });
INSTANTIATE_TEST_SUITE_P(Kinds, NarrowTables, ::testing::Values(false), [](const auto&) { return std::string("PE32"); });

// ---------------------------------------------------------------------------
// Forwarder chains on images built here.
// ---------------------------------------------------------------------------

class ForwarderChains : public TablesTest {
protected:
    // A synthetic image as a module at base, registered as reg.
    Img* AddSynth(const SynthImage& s, const std::wstring& name, const std::string& reg, int64_t base) {
        auto img = std::make_unique<Img>();
        img->pe64 = s.is64;
        img->disc = std::make_unique<Guarded>(s.img.size());
        img->mem = std::make_unique<Guarded>(s.img.size());
        std::memcpy(img->disc->p, s.img.data(), s.img.size());
        std::memcpy(img->mem->p, s.img.data(), s.img.size());
        TModule* m = new TModule;
        m->OwnerProcess = &proc;
        m->ModuleName = name;
        m->ModuleBase = base;
        m->ModuleSize = int64_t(s.img.size());
        m->IDH = reinterpret_cast<PIMAGE_DOS_HEADER>(img->disc->p);
        m->DiscSize = m->MemSize = s.img.size();
        m->pMem = img->mem->p;
        m->SymHandle = reg;
        PrepareHeaders(*m);
        m->pDisc = reinterpret_cast<void*>(uintptr_t(kvsym::SymLoadModule(
            GetCurrentProcess(), nullptr, nullptr, reg.c_str(), DWORD64(uintptr_t(img->disc->p)), 0)));
        proc.ModList->Add(m);
        img->m = m;
        imgs.push_back(std::move(img));
        return imgs.back().get();
    }
};

TEST_F(ForwarderChains, ChainsEndAtTheirLastExportOrAtTheBound) {
    // SYNA.F -> SYNB.G -> SYNC.H (code); SYNA.Loop -> SYNB.Loop -> SYNA.Loop.
    Img* a = AddSynth(
        SynthImage(
            true, 1, 4,
            {{0, "F", 0, "SYNB.G"}, {1, "Loop", 0, "SYNB.Loop"}, {2, "NoDot", 0, "SYNBG"}, {3, "Code", 0x2000, ""}}),
        L"syna.dll", "SYNA_X64", 0x10000000);
    Img* b = AddSynth(SynthImage(true, 1, 2, {{0, "G", 0, "SYNC.H"}, {1, "Loop", 0, "SYNA.Loop"}}), L"synb.dll",
                      "SYNB_X64", 0x20000000);
    Img* c = AddSynth(SynthImage(true, 1, 1, {{0, "H", 0x2040, ""}}), L"sync.dll", "SYNC_X64", 0x30000000);
    ASSERT_TRUE(a->m->pDisc && b->m->pDisc && c->m->pDisc);
    proc.b64 = true;
    struct Case {
        const char* what;
        uint32_t slot;
        int64_t to;
        int findings;
        std::string line;
    } cases[] = {
        {"two steps, led exactly to the end", 0, 0x30002040, 0, ""},
        {"two steps, led elsewhere", 0, 0x30002000, 1, ""},
        {"a cycle", 1, 0x30002040, 1, "[EAT-SCAN] (syna.dll) Forwarder chain of ordinal 2 longer than 16 steps"},
        {"a text without a dot", 2, 0x30002040, 1, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        sink.lines.clear();
        proc.HookList->Clear();
        delete a->m->OrdList;
        a->m->OrdList = nullptr;
        const uint64_t slot = SynthImage::kFuncs + 4 * k.slot;
        const uint32_t old = a->M<DWORD>(slot);
        a->M<DWORD>(slot) = uint32_t(k.to - a->m->ModuleBase);
        ScanEAT(&proc, a->m, nullptr);
        a->M<DWORD>(slot) = old;
        EXPECT_EQ(proc.HookList->Count(), k.findings);
        EXPECT_EQ(RedLines(), k.line.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{W(k.line)});
    }
}

// A forwarder text of 60,005 characters (longer than the symbol table takes)
// in a slot the memory copy redirects: the red line naming it is cut, and
// the row is labelled with the slot's own export, not with the export whose
// text lies below it. A module name of 300 characters is cut in its red line
// as well.
TEST_F(ForwarderChains, LongTargetTextsAreCutInRedLinesAndTheRowKeepsItsOwnExport) {
    constexpr uint32_t kLong = SynthImage::kSize, kLongLen = 60005;
    SynthImage s(true, 1, 2, {{0, "Short", 0, "OTHER.Function"}, {1, "LongFwd", 0, "X.Y"}});
    const std::string text = "LONGMOD." + std::string(kLongLen - 8, 'F');
    s.img.resize((kLong + kLongLen + 1 + 0xFFF) & ~size_t(0xFFF), 0);
    std::memcpy(s.img.data() + kLong, text.c_str(), text.size() + 1);
    s.At<DWORD>(SynthImage::kFuncs + 4) = kLong;
    s.Dir(IMAGE_DIRECTORY_ENTRY_EXPORT).Size = kLong + kLongLen + 1 - SynthImage::kExp;
    s.At<IMAGE_OPTIONAL_HEADER64>(s.OptOff()).SizeOfImage = DWORD(s.img.size());
    Img* a = AddSynth(s, L"synl.dll", "SYNL_X64", 0x10000000);
    ASSERT_TRUE(a->m->pDisc);
    proc.b64 = true;
    sink.lines.clear();  // the symbol engine's note on the text it did not take
    a->M<DWORD>(SynthImage::kFuncs + 4) = 0x2000;
    ScanEAT(&proc, a->m, nullptr);
    const std::string cut = ("LONGMOD_x64!" + std::string(kLongLen - 8, 'F')).substr(0, kLogTextMax) + "...";
    EXPECT_EQ(RedLines(),
              std::vector<std::wstring>{W("[EAT-SCAN] (synl.dll) Forwarded module of ordinal 2 not registered [" + cut +
                                          "]")});
    ASSERT_EQ(proc.HookList->Count(), 1);
    EXPECT_EQ(proc.HookList->GetItem(0)->sHookedObj, L"[1234] app.exe->synl.dll!ORDINAL(2)");

    sink.lines.clear();
    delete a->m->OrdList;
    a->m->OrdList = nullptr;
    a->m->ModuleName = std::wstring(300, L'n') + L".dll";
    a->M<DWORD>(SynthImage::kExp + offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfNames)) += 1;
    ScanEAT(&proc, a->m, nullptr);
    EXPECT_EQ(RedLines(), std::vector<std::wstring>{L"[EAT-SCAN] (" + std::wstring(kLogTextMax, L'n') +
                                                    L"...) NumberOfNames mismatch! File:2, Memory:3 "});
}

// ---------------------------------------------------------------------------
// Damaged images: thousands of mutations of header, directory, export and
// import fields, in the file image and in the memory copy.
// ---------------------------------------------------------------------------

// The driver's own preparation (header checks, extents, registration,
// release) and both table passes, on the guarded buffers.
class DamagedTables : public TableKinds {
protected:
    struct TBufferSource : TScanImageSource {
        std::map<const TModule*, Img*> imgs;
        bool TargetImages(TProcess& p, TTargetImages& out, TCoreScanThread*) override {
            ListedImages(p, out);
            return true;
        }
        bool FileExists(TModule&) override { return true; }
        void* ReadMemory(TProcess&, TModule& m, uint32_t size, TCoreScanThread*) override {
            Img* i = imgs.at(&m);
            return size <= i->mem->size ? i->mem->p : nullptr;
        }
        void FreeMemory(void*) override {}
        void* MapFile(TModule& m, HANDLE& hFile, TCoreScanThread*) override {
            hFile = nullptr;
            return imgs.at(&m)->disc->p;
        }
        void UnmapFile(void*) override {}
    };

    void ScanTablesThroughTheDriver() {
        TBufferSource src;
        for (auto& i : imgs) src.imgs[i->m] = i.get();
        struct Worker : TCoreScanThread {
            TProcess* p;
            TScanImageSource* s;
            Worker(TProcess* p, TScanImageSource* s) : TCoreScanThread(true), p(p), s(s) {}
            void Execute() override { RunHookScan(*p, false, true, false, this, *s); }
        } w(&proc, &src);
        w.Start();
        while (!w.Finished()) CheckSynchronize(1);
        w.WaitFor();
    }
};

TEST_P(DamagedTables, RedLinesNoCrashNoReadOutsideTheImages) {
    std::mt19937 rng(20261214u + (pe64 ? 1 : 0));
    const std::vector<uint8_t> fileOrig(fix->disc->p, fix->disc->p + fix->pristine.size());
    const std::vector<uint8_t> memOrig(fix->mem->p, fix->mem->p + fix->pristine.size());
    const size_t size = fileOrig.size();
    // The fields worth hitting: headers, the two directories and what they
    // point at (slot arrays, descriptors, thunks, names).
    const uint32_t nt = uint32_t(fix->F<IMAGE_DOS_HEADER>(0).e_lfanew);
    const IMAGE_DATA_DIRECTORY ed = fix->Dir(0), id = fix->Dir(1);
    std::vector<std::pair<uint32_t, uint32_t>> areas = {
        {0, 0x40},
        {nt, 0x18 + (pe64 ? 0xF0u : 0xE0u)},
        {ed.VirtualAddress, 40},
        {fix->Exp().AddressOfFunctions, 4 * fix->Exp().NumberOfFunctions},
        {id.VirtualAddress, 60},
    };
    for (uint32_t k = 0; k < 2; ++k) {
        const TImportBlock b = fix->F<TImportBlock>(id.VirtualAddress + 20 * k);
        areas.push_back({b.dwName, 16});
        areas.push_back({b.pFirstThunk, 24});
        areas.push_back({b.dwCharacteristics, 24});
    }
    const uint32_t hard[] = {0,
                             1,
                             0x7FFFFFFF,
                             0x80000000,
                             0xFFFFFFFF,
                             0xFFFFFFF0,
                             uint32_t(size),
                             uint32_t(size - 1),
                             uint32_t(size - 4),
                             ed.VirtualAddress,
                             id.VirtualAddress};
    // KERNEL32 left out: its registration would dominate every round.
    k32->m->ModState = modDiscard;
    int reds = 0, findings = 0;
    constexpr int kRounds = 2000;  // 1 to 4 changes each
    for (int round = 0; round < kRounds; ++round) {
        std::memcpy(fix->disc->p, fileOrig.data(), size);
        std::memcpy(fix->mem->p, memOrig.data(), size);
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const auto& a = areas[rng() % areas.size()];
            if (!a.second) continue;
            uint64_t off = a.first + (rng() % a.second) / 4 * 4;
            if (off + 4 > size) continue;
            uint8_t* where = (rng() % 3 == 0) ? fix->mem->p : fix->disc->p;
            const uint32_t v = rng() % 2 ? hard[rng() % (sizeof(hard) / sizeof(hard[0]))] : uint32_t(rng());
            std::memcpy(where + off, &v, 4);
        }
        sink.lines.clear();
        for (auto& i : imgs) i->m->ModuleSize = int64_t(i->pristine.size());
        ScanTablesThroughTheDriver();
        reds += int(RedLines().size());
        findings += proc.HookList->Count();
    }
    EXPECT_GT(reds, kRounds / 10);
    EXPECT_GT(findings, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedTables, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "PE32plus" : "PE32"); });

}  // namespace
