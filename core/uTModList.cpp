#include "uTModList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "RTL.h"
#include "SymEngine.h"
#include "VarnholdeWire.h"
#include "gClasses.h"
#include "uLog.h"
#include "uProcessUtils.h"
#include "uTProcList.h"
#include "uTargetGuards.h"
#include "uTargetOS.h"

// ---------------------------------------------------------------------------
// Name buffer of the 32-bit mapping walk
// ---------------------------------------------------------------------------

wchar_t* fileName = nullptr;

namespace {

struct TFileNameBuffer {
    TFileNameBuffer() { fileName = new wchar_t[kFileNameChars](); }
    ~TFileNameBuffer() {
        delete[] fileName;
        fileName = nullptr;
    }
} g_FileNameBuffer;

// One walk uses the buffer at a time.
std::mutex g_FileNameLock;

// A failure that the status bar shows as well.
void QRedAndStatus(TCoreScanThread* t, const std::wstring& fmt, const TVarRecArray& a) {
    QFLog(t, 2, fmt, a);
    QSLogF(t, fmt, a);
}

void QPgMax(TCoreScanThread* t, int32_t v) {
    if (t)
        t->Q_SetPgBarMax(v);
    else
        CallSink([](TLogSink& s, void* p) { s.SetProgressMax(*static_cast<int32_t*>(p)); }, &v);
}

void QPgIndex(TCoreScanThread* t, int32_t v) {
    if (t)
        t->Q_SetPgBarIndex(v);
    else
        CallSink([](TLogSink& s, void* p) { s.SetProgressPosition(*static_cast<int32_t*>(p)); }, &v);
}

// Text of a fixed field: up to its first NUL, at most max characters.
std::wstring FixedText(const wchar_t* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return std::wstring(s, n);
}

std::wstring DecodePath(const std::wstring& p) {
    std::wstring d = DecodeModuleName(p.c_str());
    return FixedText(d.c_str(), std::min<size_t>(d.size(), MAX_PATH));
}

bool IsMainPath(const std::wstring& path, const TProcess* P) {
    // An entry without a path says nothing about the main module.
    return !path.empty() && UpperAsciiW(path) == UpperAsciiW(P->Path);
}

template <class T>
T LoadRec(const void* base, size_t index) {
    T r;
    std::memcpy(&r, static_cast<const uint8_t*>(base) + index * sizeof(T), sizeof(T));
    return r;
}

uint32_t Rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

std::string AnsiText(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring WideText(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::wstring ExtractFilePart(const std::wstring& path) {
    size_t p = path.find_last_of(L"\\:");
    return p == std::wstring::npos ? path : path.substr(p + 1);
}

// ---------------------------------------------------------------------------
// Api-set map (Windows 7 layout, version 2)
// ---------------------------------------------------------------------------

TApiSetResult ParseApiSetMap(const void* map, size_t size, uint32_t& version, std::vector<TApiSetName>& out) {
    version = 0;
    if (!map || size < 8) return map ? TApiSetResult::Malformed : TApiSetResult::NoMap;
    const uint8_t* m = static_cast<const uint8_t*>(map);
    version = Rd32(m);
    if (version != 2) return TApiSetResult::UnknownVersion;
    const uint64_t count = Rd32(m + 4);
    const uint64_t total = size;
    if (8 + count * 12 > total) return TApiSetResult::Malformed;

    auto text = [&](uint64_t off, uint64_t len, std::wstring& s) {
        if (off > total || len > total - off) return false;
        size_t chars = static_cast<size_t>(len / 2);
        s.clear();
        for (size_t i = 0; i < chars; ++i) {
            wchar_t c;
            std::memcpy(&c, m + off + i * 2, 2);
            if (!c) break;
            s.push_back(c);
        }
        return true;
    };

    std::vector<TApiSetName> names;
    names.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = m + 8 + i * 12;
        TApiSetName n;
        if (!text(Rd32(e), Rd32(e + 4), n.Name)) return TApiSetResult::Malformed;
        const uint64_t valOff = Rd32(e + 8);
        if (valOff > total || total - valOff < 4) return TApiSetResult::Malformed;
        const uint64_t valCount = Rd32(m + valOff);
        if (valCount * 16 > total - valOff - 4) return TApiSetResult::Malformed;
        if (valCount >= 1) {
            const uint8_t* v = m + valOff + 4;
            if (!text(Rd32(v + 8), Rd32(v + 12), n.Host)) return TApiSetResult::Malformed;
        }
        names.push_back(std::move(n));
    }
    out.insert(out.end(), names.begin(), names.end());
    return TApiSetResult::Ok;
}

// ---------------------------------------------------------------------------
// Symbol texts of a module
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kSymRecordSize = 88 + 2000;

void PrepareSymRecord(kvsym::TSymbolInfo* rec) {
    std::memset(rec, 0, kSymRecordSize);
    rec->SizeOfStruct = 88;
    rec->MaxNameLen = 2000;
}

std::string RecordName(const kvsym::TSymbolInfo* rec) {
    return std::string(rec->Name, strnlen(rec->Name, rec->MaxNameLen));
}

// The engine names whatever registered view holds an address; a module's
// answer counts only when it comes from its own local image (an address past
// that image may fall into the next view).
bool FromOwnImage(const TModule& m, const kvsym::TSymbolInfo* rec) {
    return m.pDisc && rec->ModBase == static_cast<ULONG64>(reinterpret_cast<uintptr_t>(m.pDisc));
}

}  // namespace

kvsym::TSymbolInfo* TModule::GetSSymbolForVA(int64_t Address) {
    auto* rec = static_cast<kvsym::TSymbolInfo*>(std::calloc(1, kSymRecordSize));
    if (!rec) return nullptr;
    PrepareSymRecord(rec);
    if (kvsym::SymFromAddr(GetCurrentProcess(), static_cast<DWORD64>(Address), nullptr, rec) &&
        FromOwnImage(*this, rec))
        return rec;
    std::free(rec);
    return nullptr;
}

void FreeSymbolRecord(kvsym::TSymbolInfo* rec) { std::free(rec); }

std::string TModule::GetSymbolForVAInternal(int64_t AddrInternal, int64_t Address, bool bToggle, bool b64Address) {
    // A record per call: calls on different threads never share one.
    alignas(8) uint8_t storage[kSymRecordSize];
    auto* rec = reinterpret_cast<kvsym::TSymbolInfo*>(storage);
    PrepareSymRecord(rec);
    // Without a local image (outside a scan) there is nothing to name.
    const bool found = pDisc &&
                       kvsym::SymFromAddr(GetCurrentProcess(), static_cast<DWORD64>(AddrInternal), nullptr, rec) &&
                       FromOwnImage(*this, rec);
    std::wstring text;
    if (found) return AnsiText(ModuleName) + "!" + RecordName(rec);
    if (!bToggle)
        text = ModuleName + L"+" + Format(L"0x%x", GA(Address - ModuleBase));
    else
        text = ModuleName + Format(b64Address ? L" [0x%.16x]" : L" [0x%.8x]", GA(Address));
    return AnsiText(text);
}

std::string TModule::GetSymbolForVA(int64_t Address, bool bToggle, bool b64Address) {
    const int64_t local = static_cast<int64_t>(reinterpret_cast<uintptr_t>(pDisc));
    return GetSymbolForVAInternal(Address, Address - local + ModuleBase, bToggle, b64Address);
}

// ---------------------------------------------------------------------------
// TModList
// ---------------------------------------------------------------------------

struct TModList::TSymIndex {
    std::unordered_map<std::string, int32_t> ByName;  // upper-cased SymHandle: its latest entry
    std::unordered_map<const TModule*, int32_t> Position;
    std::unordered_map<std::string, int32_t> Depth;  // upper-cased name: the most "_" appended to it
};

TModList::TModList() = default;

TModList::~TModList() { Clear(); }

int32_t TModList::Add(TModule* m) {
    FSymIndex.reset();
    FList.push_back(m);
    return Count() - 1;
}

void TModList::Delete(int32_t Index) {
    FSymIndex.reset();
    TModule* m = FList.at(static_cast<size_t>(Index));
    FList.erase(FList.begin() + Index);
    delete m;
}

void TModList::Clear() {
    FSymIndex.reset();
    for (TModule* m : FList) delete m;
    FList.clear();
}

bool TModList::InList(int64_t BaseAddress) const { return GetModuleByBaseAddress(BaseAddress) != nullptr; }

TModule* TModList::GetModuleByBaseAddress(int64_t BaseAddress) const {
    for (TModule* m : FList)
        if (m->ModState != modDiscard && m->ModuleBase == BaseAddress) return m;
    return nullptr;
}

TModule* TModList::GetModuleByPointer(int64_t Address) const {
    for (TModule* m : FList)
        if (m->ModState != modDiscard && m->ModuleSize > 0 && m->ModuleBase <= Address &&
            static_cast<uint64_t>(Address) - static_cast<uint64_t>(m->ModuleBase) <
                static_cast<uint64_t>(m->ModuleSize))
            return m;
    return nullptr;
}

TModule* TModList::GetModuleByName(const std::wstring& Name) const {
    const std::wstring n = UpperAsciiW(Name);
    for (TModule* m : FList)
        if (m->ModState != modDiscard && UpperAsciiW(m->ModuleName) == n) return m;
    return nullptr;
}

TModule* TModList::GetModuleBySymHandle(const std::string& Name) const {
    const std::string n = UpperAscii(Name);
    // The index leaves out empty names (every unprepared entry has one).
    if (FSymIndex && !n.empty()) {
        auto it = FSymIndex->ByName.find(n);
        return it == FSymIndex->ByName.end() ? nullptr : FList[size_t(it->second)];
    }
    for (auto it = FList.rbegin(); it != FList.rend(); ++it)
        if ((*it)->ModState != modDiscard && UpperAscii((*it)->SymHandle) == n) return *it;
    return nullptr;
}

void TModList::IndexSymHandle(const TModule& m, int32_t pos) {
    if (m.ModState == modDiscard || m.SymHandle.empty()) return;
    const std::string n = UpperAscii(m.SymHandle);
    auto [it, added] = FSymIndex->ByName.emplace(n, pos);
    if (!added && it->second < pos) it->second = pos;
    const size_t stem = n.find_last_not_of('_') + 1;  // 0 when the name is all "_"
    if (stem < n.size()) {
        int32_t& depth = FSymIndex->Depth[n.substr(0, stem)];
        depth = std::max(depth, int32_t(n.size() - stem));
    }
}

void TModList::IndexSymHandles() {
    FSymIndex = std::make_unique<TSymIndex>();
    FSymIndex->Position.reserve(FList.size());
    for (size_t i = 0; i < FList.size(); ++i) {
        FSymIndex->Position.emplace(FList[i], int32_t(i));
        IndexSymHandle(*FList[i], int32_t(i));
    }
}

void TModList::DropSymHandleIndex() { FSymIndex.reset(); }

void TModList::SetSymHandle(TModule& m, const std::string& Name) {
    const std::string old = m.SymHandle;
    m.SymHandle = Name;
    if (!FSymIndex) return;
    auto pos = FSymIndex->Position.find(&m);
    if (pos == FSymIndex->Position.end()) return;  // not in this list
    if (!old.empty()) {
        // The old name now leads to its next latest holder, if any (a scan
        // names each entry once, so this is rare).
        const std::string o = UpperAscii(old);
        auto it = FSymIndex->ByName.find(o);
        if (it != FSymIndex->ByName.end() && it->second == pos->second) {
            FSymIndex->ByName.erase(it);
            for (int32_t i = pos->second - 1; i >= 0; --i) {
                const TModule& e = *FList[size_t(i)];
                if (e.ModState != modDiscard && UpperAscii(e.SymHandle) == o) {
                    FSymIndex->ByName.emplace(o, i);
                    break;
                }
            }
        }
    }
    IndexSymHandle(m, pos->second);
}

int32_t TModList::HomonymDepth(const std::string& Name) const {
    if (!FSymIndex) return 0;
    auto it = FSymIndex->Depth.find(UpperAscii(Name));
    return it == FSymIndex->Depth.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Loader modules
// ---------------------------------------------------------------------------

namespace {

void Modules64(TModList& L, TProcess* P, TCoreScanThread* t) {
    TTargetOS& os = TargetOS();
    TTargetView held;
    int32_t n = os.QueryModules(P->PID, held.Out(), t);
    const void* view = held.Get();
    if (n <= 0 || !view) {
        QRedAndStatus(t, L"Unable to obtain module-list for [%d]%s. Process alive?", GA(P->PID, P->Name));
        return;
    }
    // Never read past the view, whatever the count says.
    n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(n), os.ViewCapacity(view, sizeof(x64MODULEENTRY32W))));
    QPgIndex(t, 0);
    QPgMax(t, n);
    for (int32_t i = 0; i < n; ++i) {
        const auto r = LoadRec<x64MODULEENTRY32W>(view, static_cast<size_t>(i));
        TModule* m = new TModule;
        m->OwnerProcess = P;
        m->ModuleBase = static_cast<int64_t>(r.modBaseAddr);
        m->ModulePath = FixedText(r.szExePath, MAX_PATH);
        m->ModuleName = FixedText(r.szModule, MAX_MODULE_NAME32 + 1);
        if (!m->ModulePath.empty()) m->ModulePath = DecodePath(m->ModulePath);
        m->isMainMod = (i == 0);
        m->ModuleSize = static_cast<int64_t>(static_cast<uint32_t>(r.modBaseSize));
        m->ModState = m->ModBackup = modLinkedImage;
        L.Add(m);
        QPgIndex(t, i + 1);
    }
    QPgIndex(t, 0);
}

void Modules32(TModList& L, TProcess* P, TCoreScanThread* t) {
    TTargetOS& os = TargetOS();
    // A 64-bit scanner sees a WOW64 target's own modules only with this flag.
    const DWORD flags = sizeof(void*) == 8 ? TH32CS_SNAPMODULE32 : TH32CS_SNAPMODULE;
    const TTargetHandle held(os.CreateToolhelp32Snapshot(flags, P->PID));
    const HANDLE snap = held.Get();
    DWORD err = GetLastError();
    if (!held.Valid()) {
        QFLog(t, 2, L"Unable to obtain module-list for \"%s\" [%d: %s]", GA(P->Name, err, SysErrorMessage(err)));
        return;
    }
    MODULEENTRY32W me;
    std::memset(&me, 0, sizeof(me));
    me.dwSize = sizeof(me);
    if (!os.Module32FirstW(snap, &me)) {
        err = GetLastError();
        QFLog(t, 2, L"Unable to obtain module-list for \"%s\" [%d: %s]", GA(P->Name, err, SysErrorMessage(err)));
    } else {
        bool first = true;
        do {
            TModule* m = new TModule;
            m->OwnerProcess = P;
            m->ModuleName = FixedText(me.szModule, MAX_MODULE_NAME32 + 1);
            m->ModulePath = FixedText(me.szExePath, MAX_PATH);
            m->ModuleBase = static_cast<int64_t>(reinterpret_cast<uintptr_t>(me.modBaseAddr));
            m->ModuleSize = static_cast<int64_t>(static_cast<uint32_t>(me.modBaseSize));
            m->isMainMod = first;
            first = false;
            m->ModState = m->ModBackup = modLinkedImage;
            L.Add(m);
        } while (os.Module32NextW(snap, &me));
    }
}

}  // namespace

void TModList::GetModules(TProcess* OwnerProcess, TCoreScanThread* aThread) {
    TProcess* P = OwnerProcess;
    Clear();
    LayoutRegions = -1;
    const TFsRedirectionOff redirectionOff;
    QFLogBold(aThread, L"Getting Modules for [%d] %s", GA(P->PID, P->Name));
    if (!P->bAccess) {
        QRedAndStatus(aThread, L"Unable to obtain module-list for [%d]%s", GA(P->PID, P->Name));
    } else if (P->b64) {
        Modules64(*this, P, aThread);
    } else {
        Modules32(*this, P, aThread);
    }
}

// ---------------------------------------------------------------------------
// Mappings
// ---------------------------------------------------------------------------

namespace {

struct TRegion {
    uint64_t BaseAddress;
    uint64_t AllocationBase;
    uint64_t RegionSize;
    DWORD Protect;
    DWORD Type;
};

class TMappingWalk {
public:
    TMappingWalk(TModList& L, TProcess* P, TCoreScanThread* t) : L(L), P(P), t(t) {
        byBase.reserve(size_t(L.Count()));
        for (TModule* m : L) Indexed(m);
    }

    int32_t Count = 0;

    // 64-bit target: returns false when no layout could be had.
    bool Walk64();
    void Walk32();
    void ApiSets();

private:
    TModList& L;
    TProcess* P;
    TCoreScanThread* t;
    HANDLE h = nullptr;  // 32-bit walk only

    // Read once per walk: every mapped name is converted with it.
    std::vector<TDriveEntry> drives;
    bool drivesRead = false;

    // The first listed entry, not discarded, of each base and of each
    // upper-cased name (the latter from the api-set walk on): InList,
    // GetModuleByBaseAddress and GetModuleByName of the list, answered once
    // per region instead of once per region and entry. The walk only
    // appends and changes no entry's ModState, so the first stays first.
    std::unordered_map<int64_t, TModule*> byBase;
    std::unordered_map<std::wstring, TModule*> byName;
    bool namesIndexed = false;
    void Indexed(TModule* m);
    void Append(TModule* m);
    TModule* ByBase(int64_t base) const;

    std::wstring QueryName32(uint64_t allocBase);
    // A mapped file's name as the system reports it in drive-letter form;
    // empty when it cannot be converted.
    std::wstring MappedNameToPath(const std::wstring& name);
    void Classify(const TRegion& R, const std::wstring* mapped64);
};

void TMappingWalk::Indexed(TModule* m) {
    if (m->ModState == modDiscard) return;
    byBase.emplace(m->ModuleBase, m);
    if (namesIndexed) byName.emplace(UpperAsciiW(m->ModuleName), m);
}

void TMappingWalk::Append(TModule* m) {
    L.Add(m);
    Indexed(m);
}

TModule* TMappingWalk::ByBase(int64_t base) const {
    auto it = byBase.find(base);
    return it == byBase.end() ? nullptr : it->second;
}

std::wstring TMappingWalk::MappedNameToPath(const std::wstring& name) {
    if (name.empty()) return L"";
    if (!drivesRead) {
        drives = DriveTable();
        drivesRead = true;
    }
    return DeviceNameToFilePathWith(name.c_str(), drives);
}

std::wstring TMappingWalk::QueryName32(uint64_t allocBase) {
    fileName[0] = 0;
    DWORD n = TargetOS().MappedFileName(h, allocBase, fileName, kFileNameChars);
    if (n == 0) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_INVALID)
            QFLog(t, 2, L"Unable to obtain mapped file name for \"%s!0x%.8x\" [%d: %s]",
                  GA(P->Name, allocBase, err, SysErrorMessage(err)));
        return L"";
    }
    return MappedNameToPath(FixedText(fileName, std::min<DWORD>(n, kFileNameChars)));
}

void TMappingWalk::Classify(const TRegion& R, const std::wstring* mapped64) {
    const int64_t alloc = static_cast<int64_t>(R.AllocationBase);
    if (R.Type == MEM_IMAGE || R.Type == MEM_MAPPED) {
        if (!ByBase(alloc)) {
            // Rule (a): an image or mapping the loader does not list.
            ++Count;
            std::wstring path;
            if (!P->b64) {
                path = QueryName32(R.AllocationBase);
            } else {
                path = MappedNameToPath(*mapped64);
                if (!path.empty()) path = DecodePath(path);
            }
            TModule* m = new TModule;
            m->ModulePath = path;
            m->isMainMod = IsMainPath(path, P);
            if (!path.empty())
                m->ModuleName = ExtractFilePart(path);
            else if (!P->b64 && R.Type == MEM_IMAGE)
                m->ModuleName = L"<Unknown>";
            m->ModuleBase = alloc;
            m->ModuleSize = static_cast<int64_t>(R.RegionSize);
            m->ModState = R.Type == MEM_IMAGE ? modUnlinkedImage : (!path.empty() ? modFile : modDiscard);
            m->ModBackup = m->ModState;
            m->OwnerProcess = P;
            Append(m);
        } else {
            // Rule (b): a further region of a listed allocation.
            TModule* m = ByBase(alloc);
            if (m && !P->b64) {
                std::wstring path = QueryName32(R.AllocationBase);
                // Keep the snapshot's path when the name cannot be converted.
                if (!path.empty()) m->ModulePath = path;
            }
            if (m && R.Type == MEM_IMAGE && m->ModState == modUnlinkedImage)
                m->ModuleSize += static_cast<int64_t>(R.RegionSize);
        }
    } else if (R.Type == MEM_PRIVATE &&
               (R.Protect == PAGE_EXECUTE_READWRITE || R.Protect == PAGE_EXECUTE_WRITECOPY ||
                R.Protect == PAGE_EXECUTE_READ || R.Protect == PAGE_EXECUTE) &&
               !ByBase(static_cast<int64_t>(R.BaseAddress))) {
        // Rule (c): private executable memory.
        TModule* m = new TModule;
        m->ModuleBase = static_cast<int64_t>(R.BaseAddress);
        m->ModuleName = Format(L"$exR%x", GA(R.BaseAddress));
        m->ModuleSize = static_cast<int64_t>(R.RegionSize);
        m->ModState = m->ModBackup = modExecutable;
        m->OwnerProcess = P;
        Append(m);
    }
}

bool TMappingWalk::Walk64() {
    TTargetOS& os = TargetOS();
    TTargetView held;
    int32_t n = os.QueryMemoryLayout(P->PID, held.Out(), t);
    const void* view = held.Get();
    if (n <= 0 || !view) {
        QRedAndStatus(t, L"Unable to obtain memory layout for [%d]%s. Process alive?", GA(P->PID, P->Name));
        return false;
    }
    n = static_cast<int32_t>(
        std::min<size_t>(static_cast<size_t>(n), os.ViewCapacity(view, sizeof(_x64MEMORY_BASIC_INFORMATION))));
    L.LayoutRegions = n;
    QPgMax(t, n);
    QPgIndex(t, 0);
    for (int32_t i = 0; i < n; ++i) {
        const auto r = LoadRec<_x64MEMORY_BASIC_INFORMATION>(view, static_cast<size_t>(i));
        QSLogF(t, L"Probing [0x%.16x]", GA(static_cast<uint64_t>(r.BaseAddress)));
        TRegion R{static_cast<uint64_t>(r.BaseAddress), static_cast<uint64_t>(r.AllocationBase),
                  static_cast<uint64_t>(r.RegionSize), static_cast<DWORD>(r.Protect), static_cast<DWORD>(r.Type_)};
        const std::wstring mapped = FixedText(r.MappedFileName, MAX_PATH);
        Classify(R, &mapped);
        if (R.Type == MEM_IMAGE || R.Type == MEM_MAPPED || i == n - 1) QPgIndex(t, i + 1);
    }
    QPgIndex(t, 0);
    return true;
}

void TMappingWalk::Walk32() {
    TTargetOS& os = TargetOS();
    const TTargetHandle held(os.OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, P->PID));
    if (!held.Valid()) {
        QFLog(t, 2, L"Error getting file mappings for [%d] %s", GA(P->PID, P->Name));
        return;
    }
    h = held.Get();
    std::lock_guard<std::mutex> lock(g_FileNameLock);
    uint64_t cursor = 0;
    for (;;) {
        MEMORY_BASIC_INFORMATION mbi;
        std::memset(&mbi, 0, sizeof(mbi));
        if (os.VirtualQueryEx(h, cursor, &mbi, sizeof(mbi)) == 0) break;
        const uint64_t size = static_cast<uint64_t>(mbi.RegionSize);
        if (size == 0xFFFFFFFFull || size == 0) break;
        TRegion R{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mbi.BaseAddress)),
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mbi.AllocationBase)), size, mbi.Protect,
                  mbi.Type};
        Classify(R, nullptr);
        // The walk covers the 32-bit address space once: it ends where the
        // cursor would wrap.
        cursor += size;
        if (cursor > 0xFFFFFFFFull) break;
    }
    h = nullptr;
}

void TMappingWalk::ApiSets() {
    size_t size = 0;
    const void* map = TargetOS().ApiSetMap(&size);
    uint32_t version = 0;
    std::vector<TApiSetName> names;
    switch (ParseApiSetMap(map, size, version, names)) {
        case TApiSetResult::NoMap:
            QFLog(t, 2, L"Windows7 :: ApiSetMap not found, skipped", {});
            return;
        case TApiSetResult::UnknownVersion:
            QFLog(t, 1, L"Windows7 :: ApiSetMap version %d is not supported, skipped", GA(version));
            return;
        case TApiSetResult::Malformed:
            QFLog(t, 2, L"Windows7 :: ApiSetMap is malformed, skipped", {});
            return;
        case TApiSetResult::Ok:
            break;
    }
    QFLog(t, 1, L"Windows7 :: Getting ApiMapSet - [%d api-ms-win* libraries found]",
         GA(static_cast<int32_t>(names.size())));
    namesIndexed = true;
    byName.reserve(size_t(L.Count()) + names.size());
    for (TModule* m : L) Indexed(m);
    for (const TApiSetName& n : names) {
        TModule* m = new TModule;
        m->ModuleName = L"api-" + n.Name + L".dll";
        m->VirtualName = n.Host;
        m->ModulePath = L"<Virtual> :: " + n.Host;
        TModule* host = nullptr;
        if (!n.Host.empty()) {
            auto it = byName.find(UpperAsciiW(n.Host));
            if (it != byName.end()) host = it->second;
        }
        if (host) {
            m->ModuleBase = host->ModuleBase;
            m->ModuleSize = host->ModuleSize;
            m->ModState = m->ModBackup = modVirtual;
        } else {
            m->ModState = m->ModBackup = modDiscard;
        }
        Append(m);
    }
}

}  // namespace

int32_t TModList::GetMappings(TProcess* OwnerProc, TCoreScanThread* aThread) {
    TProcess* P = OwnerProc;
    QFLogBold(aThread, L"Getting Mappings for [%d] %s", GA(P->PID, P->Name));
    if (P->PID == 0) return 0;
    TMappingWalk w(*this, P, aThread);
    if (P->b64) {
        if (!w.Walk64()) return 0;
    } else {
        w.Walk32();
    }
    if (g_dwMajorVersion == 6 && g_dwMinorVersion == 1) w.ApiSets();
    return w.Count;
}
