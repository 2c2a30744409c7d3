#include "uScanDriver.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SymEngine.h"
#include "UIntList.h"
#include "Varnholde.h"
#include "VarnholdeWire.h"
#include "gClasses.h"
#include "uHardwareBreakpoints.h"
#include "uPatches.h"
#include "uProcessUtils.h"
#include "uScanImage.h"
#include "uScanTiming.h"
#include "uTHookList.h"
#include "uTRelocList.h"
#include "uTableHooks.h"

namespace {

std::string ExceptionText(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool IsImage(const TModule& m) { return m.ModState == modLinkedImage || m.ModState == modUnlinkedImage; }

bool IsOpen(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The name without its last four characters (the extension, whatever it is).
std::wstring Stem(const std::wstring& name) { return name.size() > 4 ? name.substr(0, name.size() - 4) : L""; }

std::string UpperName(const std::wstring& stem, bool x64) {
    return AnsiText(UpperAsciiW(stem + (x64 ? L"_x64" : L"_x86")));
}

bool Readable(const MEMORY_BASIC_INFORMATION& mbi) {
    if (mbi.State != MEM_COMMIT) return false;
    if (mbi.Protect == 0 || (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD))) return false;
    return true;
}

// Header checks of the file image at view: "MZ", "PE", a known magic, and
// NT headers of that kind that lie wholly inside the view. Sets IDH,
// DiscSize, ValidPE, INH32/INH64, SEC and ModuleSize.
void CheckHeaders(TModule& m, void* view) {
    m.ValidPE = view != nullptr;
    if (!view) return;
    m.IDH = static_cast<PIMAGE_DOS_HEADER>(view);
    m.DiscSize = ReadableExtent(view);
    const TImageSpan disc = DiscSpan(m);
    WORD mz = 0;
    LONG lfanew = 0;
    DWORD sig = 0;
    if (!disc.Read(0, mz) || mz != IMAGE_DOS_SIGNATURE ||
        !disc.Read(offsetof(IMAGE_DOS_HEADER, e_lfanew), lfanew) || lfanew < 0 ||
        !disc.Read(uint64_t(lfanew), sig) || sig != IMAGE_NT_SIGNATURE) {
        m.ValidPE = false;
        return;
    }
    const uint64_t nt = uint64_t(lfanew);
    const uint64_t opt = nt + 4 + sizeof(IMAGE_FILE_HEADER);
    WORD magic = 0;
    disc.Read(opt, magic);
    uint8_t* const base = reinterpret_cast<uint8_t*>(view);
    // The section table lies at the fixed distance of the standard headers
    // with 16 data directories, whatever SizeOfOptionalHeader says.
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC && disc.InRange(nt, sizeof(IMAGE_NT_HEADERS32))) {
        m.INH32 = reinterpret_cast<PIMAGE_NT_HEADERS32>(base + nt);
        m.SEC = reinterpret_cast<PIMAGE_SECTION_HEADER>(base + nt + sizeof(IMAGE_NT_HEADERS32));
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC && disc.InRange(nt, sizeof(IMAGE_NT_HEADERS64))) {
        m.INH64 = reinterpret_cast<PIMAGE_NT_HEADERS64>(base + nt);
        m.SEC = reinterpret_cast<PIMAGE_SECTION_HEADER>(base + nt + sizeof(IMAGE_NT_HEADERS64));
    } else {
        m.ValidPE = false;
        return;
    }
    static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage) == offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage));
    DWORD sizeOfImage = 0;
    disc.Read(opt + offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage), sizeOfImage);
    m.ModuleSize = int64_t(uint64_t(sizeOfImage));
}

// Every section of the file image writable (the patch pass rebases it in
// place). Section headers are read only inside SizeOfHeaders and the view;
// a range outside the view is refused as the system refuses it.
void MakeSectionsWritable(TProcess& p, TModule& m, TCoreScanThread* t) {
    const TImageSpan disc = DiscSpan(m);
    const uint64_t nt = DiscNtOffset(m);
    const uint64_t opt = nt + 4 + sizeof(IMAGE_FILE_HEADER);
    static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) ==
                  offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
    WORD count = 0;
    DWORD sizeOfHeaders = 0;
    disc.Read(nt + 4 + offsetof(IMAGE_FILE_HEADER, NumberOfSections), count);
    disc.Read(opt + offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), sizeOfHeaders);
    const TImageSpan table{disc.Base, std::min<uint64_t>(disc.Size, sizeOfHeaders)};
    uint64_t secOff = 0;
    if (!disc.OffsetOf(m.SEC, secOff)) return;
    const uint64_t extent = AllocationExtent(m.IDH);
    for (uint32_t i = 0; i < count; ++i) {
        IMAGE_SECTION_HEADER sh;
        if (!table.Read(secOff + uint64_t(i) * sizeof(IMAGE_SECTION_HEADER), sh)) break;
        const uint64_t va = sh.VirtualAddress, len = SectionSize(sh);
        DWORD old = 0, err = ERROR_INVALID_ADDRESS;
        bool ok = false;
        if (va <= extent && len <= extent - va) {
            ok = VirtualProtect(reinterpret_cast<uint8_t*>(m.IDH) + va, SIZE_T(len), PAGE_EXECUTE_READWRITE, &old);
            err = GetLastError();
        }
        if (!ok) {
            const std::string name(reinterpret_cast<const char*>(sh.Name), strnlen(reinterpret_cast<const char*>(sh.Name), 8));
            QFLog(t, 2, L"[%d] %s :: Error setting section %s::[%s] to PAGE_EXECUTE_READWRITE.   [%d: %s] ",
                  GA(p.PID, LogText(p.Name), LogText(m.ModuleName), name, err, SysErrorMessage(err)));
        }
    }
}

void Register(TProcess& p, TModule& m, TCoreScanThread* t) {
    AssignRegistrationName(*p.ModList, m, m.INH64 != nullptr);
    TScanTimer timer(spRegisterSyms);
    const DWORD64 r = kvsym::SymLoadModule(GetCurrentProcess(), m.hFile, nullptr, m.SymHandle.c_str(),
                                           DWORD64(uintptr_t(m.IDH)), 0);
    const DWORD err = GetLastError();
    m.pDisc = r ? reinterpret_cast<void*>(uintptr_t(r)) : nullptr;
    if (!r && err != 0)
        QFLog(t, 2, L"[%d] %s :: Error loading module/symbols. %s   [%d: %s] ",
              GA(p.PID, LogText(p.Name), LogText(m.ModuleName), err, SysErrorMessage(err)));
}

// The name the module's file goes by: the mapped file's, else the loader's.
std::wstring FileName(const TModule& m) { return m.FilePath.empty() ? m.ModuleName : ExtractFilePart(m.FilePath); }

std::wstring AddrText(const TProcess& p, int64_t a) {
    return p.b64 ? Format(L"0x%.16x", GA(a)) : Format(L"0x%.8x", GA(uint32_t(uint64_t(a))));
}

std::wstring KindText(WORD magic) {
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) return L"PE32";
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) return L"PE32+";
    return Format(L"magic 0x%.4x", GA(uint32_t(magic)));
}

WORD ImageMagic(const TImageSpan& img);

bool SameNameW(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the loader's name of a module is its mapped file's name.
bool NamesItsFile(const TModule& m) {
    return m.ModuleName.empty() || SameNameW(ExtractFilePart(m.FilePath), m.ModuleName);
}

// Whether the target's image at the module's base may be prepared: the first
// entry of each base that really starts an image. Sets FilePath. Red lines
// say why an entry is left out, and where the loader's word differs from
// the kernel's.
bool CheckEntry(TProcess& p, TModule& m, const TTargetImages& images, TCoreScanThread* t) {
    TModList& list = *p.ModList;
    for (TModule* o : list) {
        if (o == &m) break;
        if (o->ModState == modDiscard || !IsImage(*o) || o->ModuleBase != m.ModuleBase) continue;
        QFLog(t, 2, L"[%d] %s :: %s repeats the base %s of %s: not scanned again",
              GA(p.PID, p.Name, m.ModuleName, AddrText(p, m.ModuleBase), o->ModuleName));
        return false;
    }
    const auto it = images.find(m.ModuleBase);
    if (it == images.end()) {
        QFLog(t, 2, L"[%d] %s :: %s is no longer loaded: no image starts at %s",
              GA(p.PID, p.Name, m.ModuleName, AddrText(p, m.ModuleBase)));
        return false;
    }
    m.FilePath = it->second.File;
    if (m.FilePath.empty()) {
        QFLog(t, 2, L"[%d] %s :: No file is known for the image of %s at %s: not scanned",
              GA(p.PID, p.Name, m.ModuleName, AddrText(p, m.ModuleBase)));
        return false;
    }
    const bool honest = NamesItsFile(m);
    if (!honest)
        QFLog(t, 2, L"[%d] %s :: The loader names the module at %s %s, its mapped file is %s",
              GA(p.PID, p.Name, AddrText(p, m.ModuleBase), m.ModuleName, m.FilePath));
    // Homonyms from other folders are ordinary; a name is only claimed
    // twice when one of the two entries names a file it is not.
    for (TModule* o : list) {
        if (o == &m) break;
        if (o->ModState == modDiscard || !IsImage(*o) || o->FilePath.empty()) continue;
        if (!SameNameW(o->ModuleName, m.ModuleName) || (honest && NamesItsFile(*o))) continue;
        QFLog(t, 2, L"[%d] %s :: %s at %s claims the name of the module at %s",
              GA(p.PID, p.Name, m.ModuleName, AddrText(p, m.ModuleBase), AddrText(p, o->ModuleBase)));
        break;
    }
    return true;
}

// The file half of a module's preparation: its file mapped and its headers
// checked. Returns how many bytes of the target to copy (0: none).
uint32_t MapModule(TProcess& p, TModule& m, TCoreScanThread* t, TScanImageSource& src, const TTargetImage* image) {
    if (!image) return 0;
    if (!src.FileExists(m)) {
        QFLog(t, 2, L"[%d] %s :: Unable to open the file of %s: %s",
              GA(p.PID, p.Name, m.ModuleName, m.FilePath.empty() ? m.ModulePath : m.FilePath));
        return 0;
    }
    HANDLE hFile = nullptr;
    void* view = src.MapFile(m, hFile, t);
    m.hFile = hFile;
    // A file that cannot be opened is not reported by the mapper.
    if (!view && !IsOpen(hFile))
        QFLog(t, 2, L"[%d] %s :: Unable to open the file of %s: %s",
              GA(p.PID, p.Name, m.ModuleName, m.FilePath.empty() ? m.ModulePath : m.FilePath));
    CheckHeaders(m, view);
    if (!m.ValidPE) return 0;
    // The copy is the module as its file lays it out, never more than the
    // target's image holds: the loader list's size is the target's word.
    return uint32_t(std::min<uint64_t>(uint64_t(m.ModuleSize), image->Extent));
}

// The rest, once the copy (mem, size bytes, or nullptr) is there.
void FinishModule(TProcess& p, TModule& m, TCoreScanThread* t, void* mem, uint32_t size) {
    if (m.ValidPE) {
        m.pMem = mem;
        m.MemSize = m.pMem ? size : 0;
        const WORD memMagic = ImageMagic(MemSpan(m)), fileMagic = m.INH64 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC
                                                                          : IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        if (m.pMem && memMagic != fileMagic)
            QFLog(t, 2, L"[%d] %s :: The headers of %s in memory say %s, its file %s is %s",
                  GA(p.PID, p.Name, m.ModuleName, KindText(memMagic), FileName(m), KindText(fileMagic)));
        MakeSectionsWritable(p, m, t);
        m.DiscSize = ReadableExtent(m.IDH);
        Register(p, m, t);
    }
    if (IsOpen(m.hFile)) CloseHandle(m.hFile);
    m.hFile = nullptr;
}

void PrepareModule(TProcess& p, TModule& m, TCoreScanThread* t, TScanImageSource& src, const TTargetImage* image) {
    const uint32_t size = MapModule(p, m, t, src, image);
    FinishModule(p, m, t, size > 0 ? src.ReadMemory(p, m, size, t) : nullptr, size);
}

// Copies read by threads of their own, in the order asked, while the driver
// maps the next modules' files: the reads wait on the server, the mapping on
// this process. Each reader has its own connection to the server, so the
// server's work for one read overlaps another's. Each read's lines are held
// until the driver takes its copy, so they come where a read in turn would
// have put them, and not at all once the scan has stopped.
class TReadAhead {
public:
    TReadAhead(TProcess& p, TScanImageSource& src, TCoreScanThread* t) : FP(p), FSrc(src), FT(t) {
        for (int i = 0; i < kScanReaders; ++i) FThreads.emplace_back([this] { Run(); });
    }
    ~TReadAhead() {
        {
            std::lock_guard<std::mutex> g(FLock);
            FStop = true;
        }
        FWake.notify_all();
        for (auto& th : FThreads) th.join();
        for (auto& j : FAsked)
            if (j->done && j->mem) FSrc.FreeMemory(j->mem);
    }
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    void Ask(TModule& m, uint32_t size) {
        auto j = std::make_shared<TJob>();
        j->m = &m;
        j->size = size;
        {
            std::lock_guard<std::mutex> g(FLock);
            FAsked.push_back(j);
            FTodo.push_back(j);
        }
        FWake.notify_all();
    }
    // The oldest copy asked for, which must be m's; its lines are shown.
    void* Take(TModule& m) {
        std::shared_ptr<TJob> j;
        {
            std::unique_lock<std::mutex> g(FLock);
            if (FAsked.empty() || FAsked.front()->m != &m) return nullptr;
            j = FAsked.front();
            FDone.wait(g, [&] { return j->done; });
            FAsked.pop_front();
        }
        j->lines.Show();
        return j->mem;
    }

private:
    struct TJob {
        TModule* m = nullptr;
        uint32_t size = 0;
        void* mem = nullptr;
        TQueryLines lines;
        bool done = false;
    };
    void Run() {
        const TServerLane lane;
        for (;;) {
            std::shared_ptr<TJob> j;
            {
                std::unique_lock<std::mutex> g(FLock);
                FWake.wait(g, [&] { return FStop || !FTodo.empty(); });
                if (FStop) return;
                j = FTodo.front();
                FTodo.pop_front();
            }
            void* mem = nullptr;
            try {
                const TQueryLinesHeld held(j->lines);
                mem = FSrc.ReadMemory(FP, *j->m, j->size, FT);
            } catch (...) {
                mem = nullptr;
            }
            {
                std::lock_guard<std::mutex> g(FLock);
                j->mem = mem;
                j->done = true;
            }
            FDone.notify_all();
        }
    }

    TProcess& FP;
    TScanImageSource& FSrc;
    TCoreScanThread* FT;
    std::mutex FLock;
    std::condition_variable FWake, FDone;
    std::deque<std::shared_ptr<TJob>> FAsked, FTodo;
    bool FStop = false;
    std::vector<std::thread> FThreads;
};

void ResetModule(TModule& m) {
    m.SymHandle.clear();
    m.FilePath.clear();
    m.DupMod = nullptr;
    m.pMem = nullptr;
    m.MemSize = 0;
    m.pDisc = nullptr;
    m.DiscSize = 0;
    m.IDH = nullptr;
    m.INH32 = nullptr;
    m.INH64 = nullptr;
    m.SEC = nullptr;
    m.ipCount = 0;
    m.ipIgnore = false;
    m.ipSet = false;
    m.ValidPE = false;
}

void ReleaseModule(TModule& m, TScanImageSource& src) {
    delete m.Relocs;
    m.Relocs = nullptr;
    if (IsImage(m)) {
        if (m.pMem) src.FreeMemory(m.pMem);
        if (m.IDH) {
            if (m.pDisc) kvsym::SymUnloadModule(GetCurrentProcess(), DWORD64(uintptr_t(m.pDisc)));
            src.UnmapFile(m.IDH);
        }
        m.pMem = nullptr;
        m.MemSize = 0;
        m.pDisc = nullptr;
        m.IDH = nullptr;
        m.DiscSize = 0;
        delete m.OrdList;
        m.OrdList = nullptr;
    } else if (m.ModState == modVirtual) {
        // Borrowed from the host: nothing to free here.
        m.pMem = nullptr;
        m.MemSize = 0;
        m.pDisc = nullptr;
    }
}

// A worker that is waited for before it is freed, also when the scan ends
// through an exception.
struct TWorkerEnd {
    void operator()(TCoreScanThread* w) const {
        w->WaitFor();
        delete w;
    }
};
using TWorker = std::unique_ptr<TCoreScanThread, TWorkerEnd>;

template <class T>
TWorker StartWorker(TProcess& p, TCopyRelease* copies) {
    T* t = new T(true);
    t->Copies = copies;
    TWorker w(t);
    w->aProc = &p;
    w->iFromMod = 0;
    w->iToMod = p.ModList->Count() - 1;
    w->Start();
    return w;
}

}  // namespace

// Frees each memory copy as soon as every pass that reads it is done with
// it: the two workers go through the modules at their own pace, and a copy
// kept to the end of the scan would hold all of them at once.
class TCopyRelease {
public:
    TCopyRelease(TModList& list, TScanImageSource& src, int passes)
        : FList(list), FSrc(src), FLeft(size_t(list.Count()), passes) {}
    // One pass is done with the modules up to index i.
    void DoneUpTo(int32_t& next, int32_t i) {
        for (; next <= i; ++next) Done(next);
    }

private:
    void Done(int32_t i) {
        std::lock_guard<std::mutex> lock(FCopyLock);
        if (i < 0 || size_t(i) >= FLeft.size() || FLeft[size_t(i)] <= 0 || --FLeft[size_t(i)] > 0) return;
        TModule* m = FList.GetItem(i);
        if (!IsImage(*m) || !m->pMem) return;
        void* copy = m->pMem;
        // Api-set entries borrowed it.
        for (TModule* o : FList)
            if (o->ModState == modVirtual && o->pMem == copy) {
                o->pMem = nullptr;
                o->MemSize = 0;
            }
        m->pMem = nullptr;
        m->MemSize = 0;
        FSrc.FreeMemory(copy);
    }

    TModList& FList;
    TScanImageSource& FSrc;
    std::vector<int> FLeft;
    std::mutex FCopyLock;
};

namespace {

// A pass's progress through the modules; what it leaves undone when it ends
// (an exception, a stop) counts as done.
struct TPassCopies {
    TCopyRelease* c;
    int32_t next, last;
    void UpTo(int32_t i) {
        if (c) c->DoneUpTo(next, i);
    }
    ~TPassCopies() { UpTo(last); }
};

// Whether the target has ended, from a handle taken when the scan began.
class TTargetAlive {
public:
    explicit TTargetAlive(uint32_t pid) : FProc(OpenProcess(SYNCHRONIZE, FALSE, pid)) {}
    ~TTargetAlive() {
        if (FProc) CloseHandle(FProc);
    }
    bool Ended() const { return FProc && WaitForSingleObject(FProc, 0) == WAIT_OBJECT_0; }

private:
    HANDLE FProc;
};

}  // namespace

// ---------------------------------------------------------------------------
// Preparation steps
// ---------------------------------------------------------------------------

std::string RegistrationName(const std::wstring& ModuleName, bool pe32Plus) {
    return UpperName(Stem(ModuleName), pe32Plus);
}

void AssignRegistrationName(TModList& list, TModule& m, bool pe32Plus) {
    std::string name = RegistrationName(FileName(m), pe32Plus);
    if (TModule* first = list.GetModuleBySymHandle(name)) {
        // Every homonym gets a name of its own, so a look-up by name always
        // finds one image: one "_" more than the latest homonym took (the
        // scan's index counts them, so thousands of homonyms stay linear).
        name.append(size_t(list.HomonymDepth(name)) + 1, '_');
        while (list.GetModuleBySymHandle(name)) name += '_';
        m.DupMod = first;
        first->DupMod = &m;
    }
    list.SetSymHandle(m, name);
}

void BorrowApiSetHosts(TProcess& p) {
    TModList& list = *p.ModList;
    for (TModule* m : list) {
        if (m->ModState != modVirtual) continue;
        TModule* host = list.GetModuleBySymHandle(UpperName(Stem(m->VirtualName), p.b64));
        if (!host) continue;
        m->ModuleBase = host->ModuleBase;
        m->ModuleSize = host->ModuleSize;
        m->pMem = host->pMem;
        m->MemSize = host->MemSize;
        m->pDisc = host->pDisc;
        m->DupMod = host;
        list.SetSymHandle(*m, UpperName(Stem(m->ModuleName), host->INH64 != nullptr));
    }
}

void ListedImages(const TProcess& p, TTargetImages& out) {
    for (const TModule* m : *p.ModList)
        if (IsImage(*m) && !out.count(m->ModuleBase))
            out[m->ModuleBase] = {uint64_t(m->ModuleSize > 0 ? m->ModuleSize : 0), m->ModulePath};
}

uint64_t ReadableExtent(const void* base) {
    uint64_t size = 0;
    const uint8_t* at = static_cast<const uint8_t*>(base);
    MEMORY_BASIC_INFORMATION mbi;
    while (base && VirtualQuery(at, &mbi, sizeof(mbi)) == sizeof(mbi) && mbi.AllocationBase == base &&
           Readable(mbi) && mbi.RegionSize > 0) {
        const uint64_t end = uint64_t(uintptr_t(mbi.BaseAddress)) + mbi.RegionSize;
        size = end - uint64_t(uintptr_t(base));
        at = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return size;
}

uint64_t AllocationExtent(const void* base) {
    uint64_t size = 0;
    const uint8_t* at = static_cast<const uint8_t*>(base);
    MEMORY_BASIC_INFORMATION mbi;
    while (base && VirtualQuery(at, &mbi, sizeof(mbi)) == sizeof(mbi) && mbi.AllocationBase == base &&
           mbi.State != MEM_FREE && mbi.RegionSize > 0) {
        const uint64_t end = uint64_t(uintptr_t(mbi.BaseAddress)) + mbi.RegionSize;
        size = end - uint64_t(uintptr_t(base));
        at = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return size;
}

// ---------------------------------------------------------------------------
// The live source
// ---------------------------------------------------------------------------

namespace {

const std::wstring& ScanPath(const TModule& m) { return m.FilePath.empty() ? m.ModulePath : m.FilePath; }

// The kernel's name of a mapped file in drive-letter form ("\Device\...",
// "\??\C:\..." or "C:\..."); empty when no drive holds it.
std::wstring MappedPath(const std::wstring& name, std::vector<TDriveEntry>& drives, bool& drivesRead) {
    if (name.empty()) return L"";
    if (!drivesRead) {
        drives = DriveTable();
        drivesRead = true;
    }
    return DeviceNameToFilePathWith(name.c_str(), drives);
}

// One region of an image allocation: a new image where the allocation
// starts, else a further part of one already seen.
void AddImageRegion(TTargetImages& out, uint64_t base, uint64_t allocBase, uint64_t size,
                    const std::function<std::wstring()>& name) {
    if (base == allocBase && !out.count(int64_t(base))) {
        out[int64_t(base)] = {size, name()};
        return;
    }
    auto it = out.find(int64_t(allocBase));
    if (it != out.end() && base >= allocBase) it->second.Extent = std::max(it->second.Extent, base + size - allocBase);
}

// The bases the loader list names, each once: only they are looked at, so
// the check costs the listed images' regions, not every region the target
// has.
std::vector<uint64_t> ListedBases(const TProcess& p) {
    std::set<uint64_t> seen;
    std::vector<uint64_t> bases;
    for (const TModule* m : *p.ModList)
        if (IsImage(*m) && m->ModuleBase != 0 && seen.insert(uint64_t(m->ModuleBase)).second)
            bases.push_back(uint64_t(m->ModuleBase));
    return bases;
}

void AddLayout(TTargetImages& out, PArrMemLayout layout, int32_t n, uint64_t only, std::vector<TDriveEntry>& drives,
               bool& drivesRead) {
    for (int32_t i = 0; i < n; ++i) {
        _x64MEMORY_BASIC_INFORMATION r;
        std::memcpy(&r, reinterpret_cast<const uint8_t*>(layout) + size_t(i) * sizeof(r), sizeof(r));
        if (r.Type_ != MEM_IMAGE || (only && r.AllocationBase != only)) continue;
        AddImageRegion(out, uint64_t(r.BaseAddress), uint64_t(r.AllocationBase), uint64_t(r.RegionSize), [&] {
            size_t len = 0;
            while (len < MAX_PATH && r.MappedFileName[len]) ++len;
            return MappedPath(std::wstring(r.MappedFileName, len), drives, drivesRead);
        });
    }
}

// About what one query of an allocation costs, in regions of a walk.
constexpr size_t kRegionsPerQuery = 16;

bool TargetImages64(TProcess& p, TTargetImages& out, TCoreScanThread* t) {
    std::vector<TDriveEntry> drives;
    bool drivesRead = false;
    const std::vector<uint64_t> bases = ListedBases(p);
    // One walk of the whole space while it is cheaper than asking for each
    // listed image: a target with many regions beside its images (or one
    // not walked yet) is asked image by image.
    const int32_t regions = p.ModList->LayoutRegions;
    if (regions >= 0 && size_t(regions) <= bases.size() * kRegionsPerQuery) {
        PArrMemLayout layout = nullptr;
        const int32_t n = QueryMemoryLayout(p.PID, layout, t);
        if (n <= 0 || !layout) {
            if (layout) UnmapViewOfFile(layout);
            return false;
        }
        AddLayout(out, layout, n, 0, drives, drivesRead);
        UnmapViewOfFile(layout);
        return true;
    }
    for (const uint64_t base : bases) {
        PArrMemLayout layout = nullptr;
        const int32_t n = QueryAllocationLayout(p.PID, int64_t(base), layout, t);
        if (n < 0 || (n > 0 && !layout)) {
            if (layout) UnmapViewOfFile(layout);
            return false;
        }
        // Whatever the server sends, only the allocation at the base counts.
        AddLayout(out, layout, n, base, drives, drivesRead);
        if (layout) UnmapViewOfFile(layout);
    }
    return true;
}

bool TargetImages32(TProcess& p, TTargetImages& out, TCoreScanThread* t) {
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, p.PID);
    if (!h) {
        const DWORD err = GetLastError();
        QFLog(t, 2, L"Error opening [%d] %s for reading [%d: %s]", GA(p.PID, p.Name, err, SysErrorMessage(err)));
        return false;
    }
    std::vector<TDriveEntry> drives;
    bool drivesRead = false;
    std::vector<wchar_t> name(32768);
    for (const uint64_t base : ListedBases(p)) {
        if (base > 0xFFFFFFFFull) continue;
        MEMORY_BASIC_INFORMATION mbi;
        for (uint64_t cursor = base;
             cursor <= 0xFFFFFFFFull &&
             VirtualQueryEx(h, reinterpret_cast<LPCVOID>(uintptr_t(cursor)), &mbi, sizeof(mbi)) == sizeof(mbi);) {
            const uint64_t at = uint64_t(uintptr_t(mbi.BaseAddress)), size = mbi.RegionSize;
            if (size == 0 || mbi.State == MEM_FREE || uint64_t(uintptr_t(mbi.AllocationBase)) != base) break;
            if (mbi.Type == MEM_IMAGE)
                AddImageRegion(out, at, base, size, [&] {
                    const DWORD len = GetMappedFileNameW(h, mbi.AllocationBase, name.data(), DWORD(name.size()));
                    return len ? MappedPath(std::wstring(name.data(), std::min<DWORD>(len, DWORD(name.size()))),
                                            drives, drivesRead)
                               : std::wstring();
                });
            if (at + size <= cursor) break;
            cursor = at + size;
        }
    }
    CloseHandle(h);
    return true;
}

}  // namespace

bool TScanImageSource::TargetImages(TProcess& p, TTargetImages& out, TCoreScanThread* aThread) {
    return p.b64 ? TargetImages64(p, out, aThread) : TargetImages32(p, out, aThread);
}

bool TScanImageSource::FileExists(TModule& m) {
    const DWORD attr = GetFileAttributesW(ScanPath(m).c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link: its target must exist.
    HANDLE h = CreateFileW(ScanPath(m).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

void* TScanImageSource::ReadMemory(TProcess& p, TModule& m, uint32_t size, TCoreScanThread* aThread) {
    TScanTimer timer(spReadMemory);
    ScanTimingRead(size);
    if (p.b64) {
        void* buf = nullptr;
        QueryMemoryCopy(p.PID, m.ModuleBase, size, buf, aThread);
        return buf;
    }
    return p.Read(uint32_t(uint64_t(m.ModuleBase)), size);
}

void TScanImageSource::FreeMemory(void* buf) { FreeMemoryCopy(buf); }

namespace {

// The optional-header magic of an image laid out as mapped, 0 when it cannot
// be read.
WORD ImageMagic(const TImageSpan& img) {
    LONG lfanew = 0;
    WORD magic = 0;
    if (!img.Read(offsetof(IMAGE_DOS_HEADER, e_lfanew), lfanew) || lfanew < 0 ||
        !img.Read(uint64_t(lfanew) + 4 + sizeof(IMAGE_FILE_HEADER), magic))
        return 0;
    return magic;
}

// The same file name in the WOW64 system folder when path lies directly in
// the native one; empty otherwise.
std::wstring Wow64Counterpart(const std::wstring& path) {
    wchar_t sys[MAX_PATH], wow[MAX_PATH];
    const UINT ns = GetSystemDirectoryW(sys, MAX_PATH), nw = GetSystemWow64DirectoryW(wow, MAX_PATH);
    if (ns == 0 || ns >= MAX_PATH || nw == 0 || nw >= MAX_PATH) return {};
    const std::wstring dir = UpperAsciiW(std::wstring(sys, ns) + L"\\");
    if (path.size() <= dir.size() || UpperAsciiW(path.substr(0, dir.size())) != dir) return {};
    const std::wstring file = path.substr(dir.size());
    if (file.find(L'\\') != std::wstring::npos) return {};
    return std::wstring(wow, nw) + L"\\" + file;
}

}  // namespace

void* TScanImageSource::MapFile(TModule& m, HANDLE& hFile, TCoreScanThread* aThread) {
    TScanTimer timer(spMapFiles);
    const std::wstring& path = ScanPath(m);
    void* view = MapLocal(path, hFile, aThread);
    // Wine names a 32-bit process's ntdll.dll in the native system folder,
    // where the 64-bit file lies; the process runs the one of the WOW64
    // folder. Decided from the target's width and the file alone: the
    // target's memory may say anything.
    const bool target32 = m.OwnerProcess && !m.OwnerProcess->b64;
    if (!view || !target32 || m.ModState != modLinkedImage) return view;
    const TImageSpan file{static_cast<const uint8_t*>(view), ReadableExtent(view)};
    if (ImageMagic(file) != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return view;
    const std::wstring other = Wow64Counterpart(path);
    if (other.empty() || GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES) return view;
    UnmapFile(view);
    if (hFile && hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    hFile = nullptr;
    return MapLocal(other, hFile, aThread);
}

void TScanImageSource::UnmapFile(void* view) { UnmapLocal(view); }

TScanImageSource& LiveImageSource() {
    struct TLive : TScanImageSource {
        bool ReadsAhead() const override { return true; }
    };
    static TLive live;
    return live;
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

void TProcess::GetHooks(bool bPatches, bool bTables, bool bHWBP, TCoreScanThread* aThread) {
    RunHookScan(*this, bPatches, bTables, bHWBP, aThread, LiveImageSource());
}

void RunHookScan(TProcess& p, bool bPatches, bool bTables, bool bHWBP, TCoreScanThread* aThread,
                 TScanImageSource& src) {
    p.HookList->Clear();
    const uint32_t start = GetTickCount();
    if (!bPatches && !bTables && !bHWBP) return;

    QFLogBold(aThread, L"Reading process memory and mapping files for [%d] %s", GA(p.PID, LogText(p.Name)));
    ChangeFSRedirection(true);
    kvsym::SymSetOptions(0);
    const bool symInit = kvsym::SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    if (!symInit) {
        const DWORD err = GetLastError();
        QFLog(aThread, 2, L"Unable to load symbols for \"%s\" [%d: %s]",
              GA(LogText(p.Name), err, SysErrorMessage(err)));
    }
    TModList& list = *p.ModList;
    for (TModule* m : list) ResetModule(*m);
    list.IndexSymHandles();

    // Release runs however the scan ends: no view, copy, registration or
    // list outlives it.
    bool released = false;
    auto release = [&] {
        if (released) return;
        released = true;
        ChangeFSRedirection(false);
        for (TModule* m : list) ReleaseModule(*m, src);
        list.DropSymHandleIndex();
        if (symInit) kvsym::SymCleanup(GetCurrentProcess());
    };
    const TTargetAlive alive(p.PID);
    // One line when the target is gone, and the scan ends there.
    bool ended = false;
    auto targetEnded = [&] {
        if (!ended && alive.Ended()) {
            ended = true;
            QFLog(aThread, 2, L"[%d] %s :: The process has ended, scan stopped", GA(p.PID, p.Name));
        }
        return ended;
    };
    try {
        TTargetImages images;
        if (!targetEnded() && !src.TargetImages(p, images, aThread) && !targetEnded()) {
            QFLog(aThread, 2, L"[%d] %s :: Unable to see the process's images, scan stopped", GA(p.PID, p.Name));
            ended = true;
        }
        {
            TScanTimer prepared(spPrepare);
            // Reads through the server go on while the next files are mapped.
            std::unique_ptr<TReadAhead> ahead;
            if (p.b64 && src.ReadsAhead()) ahead = std::make_unique<TReadAhead>(p, src, aThread);
            // The modules mapped last, whose copies are still coming: as
            // many as there are readers.
            std::deque<std::pair<TModule*, uint32_t>> pending;
            auto finish = [&] {
                const auto [m, size] = pending.front();
                pending.pop_front();
                FinishModule(p, *m, aThread, size > 0 ? ahead->Take(*m) : nullptr, size);
                if (m->ValidPE && !m->pMem) targetEnded();
            };
            for (TModule* m : list) {
                if (ended) break;
                QSLogF(aThread, L"Mapping/Reading %s", GA(m->ModuleName));
                if (!IsImage(*m)) continue;
                if (targetEnded()) break;
                const bool scanned = CheckEntry(p, *m, images, aThread);
                // An entry left out names no place: look-ups by address skip it.
                if (!scanned) m->ModuleSize = 0;
                const TTargetImage* image = scanned ? &images[m->ModuleBase] : nullptr;
                if (!ahead) {
                    PrepareModule(p, *m, aThread, src, image);
                    if (m->ValidPE && !m->pMem) targetEnded();
                    continue;
                }
                const uint32_t size = MapModule(p, *m, aThread, src, image);
                if (size > 0) ahead->Ask(*m, size);
                pending.emplace_back(m, size);
                if (pending.size() > size_t(kScanReaders)) finish();
            }
            while (!pending.empty() && !ended) finish();
            // Modules left mapped when the scan stopped: their files are
            // closed here, their copies (if they came) freed with the readers.
            for (auto& [m, size] : pending) {
                if (IsOpen(m->hFile)) CloseHandle(m->hFile);
                m->hFile = nullptr;
            }
        }
        if (!ended) {
            BorrowApiSetHosts(p);
            TCopyRelease copies(list, src, int(bTables) + int(bPatches));
            TWorker tables, patches;
            if (bTables) tables = StartWorker<TCoreScanTables>(p, &copies);
            if (bPatches) patches = StartWorker<TCoreScanPatches>(p, &copies);
            if (bHWBP) {
                if (p.b64)
                    GetHardwareBreakpoints64(&p, aThread);
                else
                    GetHardwareBreakpoints(&p);
            }
            tables.reset();
            patches.reset();
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    g_LastRunTime = ElapsedTicks(start, GetTickCount());
}

// ---------------------------------------------------------------------------
// Workers
// ---------------------------------------------------------------------------

void TCoreScanTables::Execute() {
    TScanTimer timer(spTables);
    TProcess* P = aProc;
    TModList& list = *P->ModList;
    TPassCopies done{Copies, iFromMod, iToMod};
    try {
        for (int32_t i = iFromMod; i <= iToMod; ++i) {
            TModule* m = list.GetItem(i);
            if (m->ValidPE) ScanEAT(P, m, this);
        }
        for (int32_t i = iFromMod; i <= iToMod; done.UpTo(i), ++i) {
            TModule* m = list.GetItem(i);
            if (!m->ValidPE || !IsImage(*m) || !m->pDisc || !m->pMem) continue;
            // No import directory: the view base itself, which ScanIAT takes
            // as a module without imports.
            IMAGE_DATA_DIRECTORY dir{};
            DiscDirectory(*m, IMAGE_DIRECTORY_ENTRY_IMPORT, dir);
            const uintptr_t va = dir.VirtualAddress;
            try {
                ScanIAT(P, m, reinterpret_cast<const void*>(uintptr_t(m->pDisc) + va),
                        reinterpret_cast<const void*>(uintptr_t(m->pMem) + va), this);
            } catch (...) {
                Q_FLog(2, L"[ScanIAT] %s", GA(ExceptionText(std::current_exception())));
            }
        }
    } catch (...) {
        Q_FLog(2, L"[uTableHooks] %s", GA(ExceptionText(std::current_exception())));
    }
}

void TCoreScanPatches::Execute() {
    TScanTimer timer(spCode);
    TProcess* P = aProc;
    TModList& list = *P->ModList;
    TPassCopies done{Copies, 0, list.Count() - 1};
    for (int32_t i = 0; i < list.Count(); ++i) {
        TModule* m = list.GetItem(i);
        Q_SLogF(L"[%s] Scanning Patches", GA(m->ModuleName));
        try {
            GetPatches(P, m, this);
        } catch (...) {
            Q_FLog(2, L"[uPatchScanner] %s", GA(ExceptionText(std::current_exception())));
        }
        done.UpTo(i);
    }
}
