#include "uScanDriver.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "SymEngine.h"
#include "UIntList.h"
#include "Varnholde.h"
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
        const uint64_t va = sh.VirtualAddress, len = sh.Misc.VirtualSize;
        DWORD old = 0, err = ERROR_INVALID_ADDRESS;
        bool ok = false;
        if (va <= extent && len <= extent - va) {
            ok = VirtualProtect(reinterpret_cast<uint8_t*>(m.IDH) + va, SIZE_T(len), PAGE_EXECUTE_READWRITE, &old);
            err = GetLastError();
        }
        if (!ok) {
            const std::string name(reinterpret_cast<const char*>(sh.Name), strnlen(reinterpret_cast<const char*>(sh.Name), 8));
            QFLog(t, 2, L"[%d] %s :: Error setting section %s::[%s] to PAGE_EXECUTE_READWRITE.   [%d: %s] ",
                  GA(p.PID, p.Name, m.ModuleName, name, err, SysErrorMessage(err)));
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
              GA(p.PID, p.Name, m.ModuleName, err, SysErrorMessage(err)));
}

void PrepareModule(TProcess& p, TModule& m, TCoreScanThread* t, TScanImageSource& src) {
    QSLogF(t, L"Mapping/Reading %s", GA(m.ModuleName));
    if (!IsImage(m) || !src.FileExists(m)) return;
    // The copy is as long as the listed size; ModuleSize may change below.
    const uint32_t size = uint32_t(uint64_t(m.ModuleSize));
    m.pMem = src.ReadMemory(p, m, size, t);
    m.MemSize = m.pMem ? size : 0;
    HANDLE hFile = nullptr;
    void* view = src.MapFile(m, hFile, t);
    m.hFile = hFile;
    CheckHeaders(m, view);
    if (m.ValidPE) {
        MakeSectionsWritable(p, m, t);
        m.DiscSize = ReadableExtent(m.IDH);
        Register(p, m, t);
    }
    if (IsOpen(m.hFile)) CloseHandle(m.hFile);
    m.hFile = nullptr;
}

void ResetModule(TModule& m) {
    m.SymHandle.clear();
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
TWorker StartWorker(TProcess& p) {
    TWorker w(new T(true));
    w->aProc = &p;
    w->iFromMod = 0;
    w->iToMod = p.ModList->Count() - 1;
    w->Start();
    return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparation steps
// ---------------------------------------------------------------------------

std::string RegistrationName(const std::wstring& ModuleName, bool pe32Plus) {
    return UpperName(Stem(ModuleName), pe32Plus);
}

void AssignRegistrationName(TModList& list, TModule& m, bool pe32Plus) {
    std::string name = RegistrationName(m.ModuleName, pe32Plus);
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

bool TScanImageSource::FileExists(TModule& m) {
    const DWORD attr = GetFileAttributesW(m.ModulePath.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link: its target must exist.
    HANDLE h = CreateFileW(m.ModulePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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
        QueryMemoryRead(p.PID, m.ModuleBase, size, buf, aThread);
        return buf;
    }
    return p.Read(uint32_t(uint64_t(m.ModuleBase)), size);
}

void TScanImageSource::FreeMemory(void* buf) { VirtualFree(buf, 0, MEM_RELEASE); }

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
    void* view = MapLocal(m.ModulePath, hFile, aThread);
    // Wine lists a 32-bit process's ntdll.dll in the native system folder,
    // where the 64-bit file lies; the process runs the one of the WOW64
    // folder. Comparing against a file of the other kind than the memory
    // image would report every byte, so that file is exchanged.
    if (!view || !m.pMem) return view;
    const TImageSpan file{static_cast<const uint8_t*>(view), ReadableExtent(view)};
    if (ImageMagic(MemSpan(m)) != IMAGE_NT_OPTIONAL_HDR32_MAGIC || ImageMagic(file) != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return view;
    const std::wstring other = Wow64Counterpart(m.ModulePath);
    if (other.empty() || GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES) return view;
    UnmapFile(view);
    if (hFile && hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    hFile = nullptr;
    return MapLocal(other, hFile, aThread);
}

void TScanImageSource::UnmapFile(void* view) { UnmapLocal(view); }

TScanImageSource& LiveImageSource() {
    static TScanImageSource live;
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

    QFLogBold(aThread, L"Reading process memory and mapping files for [%d] %s", GA(p.PID, p.Name));
    ChangeFSRedirection(true);
    kvsym::SymSetOptions(0);
    const bool symInit = kvsym::SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    if (!symInit) {
        const DWORD err = GetLastError();
        QFLog(aThread, 2, L"Unable to load symbols for \"%s\" [%d: %s]", GA(p.Name, err, SysErrorMessage(err)));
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
    try {
        for (TModule* m : list) PrepareModule(p, *m, aThread, src);
        BorrowApiSetHosts(p);

        TWorker tables, patches;
        if (bTables) tables = StartWorker<TCoreScanTables>(p);
        if (bPatches) patches = StartWorker<TCoreScanPatches>(p);
        if (bHWBP) {
            if (p.b64)
                GetHardwareBreakpoints64(&p, aThread);
            else
                GetHardwareBreakpoints(&p);
        }
        tables.reset();
        patches.reset();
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
    try {
        for (int32_t i = iFromMod; i <= iToMod; ++i) {
            TModule* m = list.GetItem(i);
            if (m->ValidPE) ScanEAT(P, m, this);
        }
        for (int32_t i = iFromMod; i <= iToMod; ++i) {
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
    for (int32_t i = 0; i < list.Count(); ++i) {
        TModule* m = list.GetItem(i);
        Q_SLogF(L"[%s] Scanning Patches", GA(m->ModuleName));
        try {
            GetPatches(P, m, this);
        } catch (...) {
            Q_FLog(2, L"[uPatchScanner] %s", GA(ExceptionText(std::current_exception())));
        }
    }
}
