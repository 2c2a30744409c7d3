#include "uTProcList.h"

#include <atomic>
#include <mutex>
#include <optional>

// ---------------------------------------------------------------------------
// Worker-thread base
// ---------------------------------------------------------------------------

namespace {

std::atomic<DWORD> g_UpdateGapMs{200};

// The workers' status texts and progress positions reach the window at most
// once per gap each: a target with tens of thousands of regions or modules
// would otherwise hold the scan in one window round trip per entry. What is
// held back is the newest value; the window shows it at the next chance and
// every worker shows it before it ends, so the last text always stands.
template <class T>
class THeldUpdate {
public:
    // Stores v; true when the caller is to have the window show it now.
    bool Offer(T v) {
        std::lock_guard<std::mutex> g(FLock);
        FHeld = std::move(v);
        const ULONGLONG now = GetTickCount64();
        if (FShown && now - FLastShown < g_UpdateGapMs.load()) return false;
        FShown = true;
        FLastShown = now;
        return true;
    }
    // The newest held value, once.
    std::optional<T> Take() {
        std::lock_guard<std::mutex> g(FLock);
        std::optional<T> v;
        v.swap(FHeld);
        return v;
    }
    bool Held() {
        std::lock_guard<std::mutex> g(FLock);
        return FHeld.has_value();
    }

private:
    std::mutex FLock;  // the held-update lock of this kind
    std::optional<T> FHeld;
    bool FShown = false;
    ULONGLONG FLastShown = 0;
};

THeldUpdate<std::wstring> g_HeldStatus;
THeldUpdate<int32_t> g_HeldPosition;

// Window thread.
void ShowHeldStatus() {
    if (auto text = g_HeldStatus.Take()) Slog(*text);
}

void ShowHeldPosition() {
    if (auto pos = g_HeldPosition.Take())
        CallSink([](TLogSink& s, void* p) { s.SetProgressPosition(*static_cast<int32_t*>(p)); }, &*pos);
}

}  // namespace

DWORD SetUpdateGap(DWORD ms) { return g_UpdateGapMs.exchange(ms); }

void TCoreScanThread::DoTerminate() {
    if (!g_HeldStatus.Held() && !g_HeldPosition.Held()) return;
    Synchronize([] {
        ShowHeldStatus();
        ShowHeldPosition();
    });
}

void TCoreScanThread::Q_FLog(int32_t CallType, const std::wstring& Fmt, const TVarRecArray& args) {
    aFmt = Fmt;
    aargs = args;
    iCallType = CallType;
    Synchronize([this] { DoQ_Flog(); });
}

void TCoreScanThread::Q_FLogBold(const std::wstring& Fmt, const TVarRecArray& args) {
    aFmt = Fmt;
    aargs = args;
    Synchronize([this] { DoQ_FlogBold(); });
}

void TCoreScanThread::Q_SLogF(const std::wstring& Fmt, const TVarRecArray& args) {
    aFmt = Fmt;
    aargs = args;
    if (IsMainThread()) {
        // At once; a worker's text held back is older than this one.
        g_HeldStatus.Take();
        SlogF(Fmt, args);
        return;
    }
    // Expanded here: a format that does not fit raises in the worker also
    // when the text is held back.
    if (g_HeldStatus.Offer(Format(Fmt, args))) Synchronize([this] { DoQ_SlogF(); });
}

void TCoreScanThread::Q_SetPgBarMax(int32_t max) {
    pgMax = max;
    Synchronize([this] { DoQ_SetPgBarMax(); });
}

void TCoreScanThread::Q_SetPgBarIndex(int32_t index) {
    ind = index;
    if (IsMainThread()) {
        g_HeldPosition.Take();
        CallSink([](TLogSink& s, void* p) { s.SetProgressPosition(*static_cast<int32_t*>(p)); }, &ind);
        return;
    }
    if (g_HeldPosition.Offer(index)) Synchronize([this] { DoQ_SetPgBarIndex(); });
}

void TCoreScanThread::DoQ_Flog() { QFLog(nullptr, iCallType, aFmt, aargs); }

void QFLog(TCoreScanThread* t, int32_t CallType, const std::wstring& Fmt, const TVarRecArray& args) {
    if (t) {
        t->Q_FLog(CallType, Fmt, args);
        return;
    }
    switch (CallType) {
        case 1: FLogB(Fmt, args); break;
        case 2: FLogR(Fmt, args); break;
        case 3: FLogG(Fmt, args); break;
        default: break;
    }
}

void QFLogBold(TCoreScanThread* t, const std::wstring& Fmt, const TVarRecArray& args) {
    if (t)
        t->Q_FLogBold(Fmt, args);
    else
        FLogBold(Fmt, args);
}

void QSLogF(TCoreScanThread* t, const std::wstring& Fmt, const TVarRecArray& args) {
    if (t)
        t->Q_SLogF(Fmt, args);
    else
        SlogF(Fmt, args);
}

void TCoreScanThread::DoQ_FlogBold() { FLogBold(aFmt, aargs); }

// The newest text held, which may be another worker's.
void TCoreScanThread::DoQ_SlogF() { ShowHeldStatus(); }

void TCoreScanThread::DoQ_SetPgBarMax() {
    CallSink([](TLogSink& s, void* p) { s.SetProgressMax(*static_cast<int32_t*>(p)); }, &pgMax);
}

void TCoreScanThread::DoQ_SetPgBarIndex() { ShowHeldPosition(); }

// ---------------------------------------------------------------------------
// Process model
// ---------------------------------------------------------------------------

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "PageAccess.h"
#include "UIntList.h"
#include "VarnholdeWire.h"
#include "gClasses.h"
#include "uTModList.h"
#include "uTargetGuards.h"
#include "uTargetOS.h"
#include "uScanTiming.h"
#include "uTHookList.h"

namespace {

// The process list lives from program start to the ordinary end.
struct TProcListUnit {
    TProcListUnit() { g_ProcList = new TProcList; }
    ~TProcListUnit() {
        delete g_ProcList;
        g_ProcList = nullptr;
    }
} g_ProcListUnit;

constexpr DWORD kReadAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION | PROCESS_VM_READ;  // 0x418

uint64_t Addr64(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

bool RegionUnused(const MEMORY_BASIC_INFORMATION& mbi) { return (mbi.State & (MEM_RESERVE | MEM_FREE)) != 0; }


// One region's part [from, from + len) of a read: lifts the protection when
// it must, reads into dst, sets the protection back. Returns true when the
// read delivered every byte.
bool ReadPart(TProcess* P, HANDLE h, const MEMORY_BASIC_INFORMATION& mbi, uint64_t from, SIZE_T len, void* dst,
              SIZE_T dstLen) {
    TTargetOS& os = TargetOS();
    const uint64_t rsize = static_cast<uint64_t>(mbi.RegionSize);
    auto regionLine = [&](const wchar_t* fmt) {
        DWORD err = GetLastError();
        FLogR(fmt, GA(P->PID, P->Name, from, rsize, err, SysErrorMessage(err), mbi.State, mbi.Protect, mbi.Type));
    };
    bool changed = false;
    DWORD oldProt = 0;
    // Only a part that cannot be read as it is: the others' protections are
    // the target's and may change under us (a hook engine, a JIT).
    if (PageNeedsLift(mbi.Protect)) {
        if (os.VirtualProtectEx(h, from, len, LiftedProtection(mbi.Protect), &oldProt))
            changed = true;
        else
            regionLine(L"[%d] %s :: Error setting protection on %.8x (%.8x)   [%d: %s] -- State: %d, Protect: %d, Type: %d");
    }
    SIZE_T done = 0;
    LONG st = os.NtReadVirtualMemory(h, from, dst, dstLen, &done);
    if (st != 0)
        regionLine(L"[%d] %s :: Error reading %.8x (%.8x)   [%d: %s] -- State: %d, Protect: %d, Type: %d");
    if (changed) {
        DWORD dummy = 0;
        if (!os.VirtualProtectEx(h, from, len, oldProt, &dummy))
            regionLine(
                L"[%d] %s :: Error setting protection back on %.8x (%.8x)   [%d: %s] -- State: %d, Protect: %d, Type: %d");
    }
    return st == 0 && done == dstLen;
}

}  // namespace

TProcess::TProcess() : ModList(new TModList), HookList(new THookList), Threads(new TIntList) {
    Threads->SetDuplicates(dupIgnore);
    Threads->SetSorted(true);
}

TProcess::~TProcess() {
    delete ModList;
    ModList = nullptr;
    delete HookList;
    HookList = nullptr;
    delete Threads;
    Threads = nullptr;
}

bool TProcess::IsAlive() {
    TTargetOS& os = TargetOS();
    HANDLE h = os.OpenProcess(kReadAccess, FALSE, PID);
    if (!h) return false;
    os.CloseHandle(h);
    return true;
}

void* TProcess::Read(uint64_t Address, uint32_t Size) {
    TTargetOS& os = TargetOS();
    const TTargetHandle held(os.OpenProcess(kReadAccess, FALSE, PID));
    const HANDLE h = held.Get();
    DWORD err = GetLastError();
    if (!h) {
        FLogR(L"Error opening [%d] %s for reading [%d: %s]", GA(PID, Name, err, SysErrorMessage(err)));
        return nullptr;
    }
    struct TRelease {
        void operator()(uint8_t* p) const { VirtualFree(p, 0, MEM_RELEASE); }
    };
    // Freed unless it is handed to the caller.
    std::unique_ptr<uint8_t, TRelease> owned(
        static_cast<uint8_t*>(VirtualAlloc(nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
    uint8_t* const buf = owned.get();
    err = GetLastError();
    if (!buf) {
        FLogR(L"Error allocating 0x%.8x Bytes...[%d: %s]", GA(Size, err, SysErrorMessage(err)));
        return nullptr;
    }
    // The buffer comes zero-filled. All bounds are 64-bit so that a range
    // ending at or near 4 GB neither wraps nor stops short.
    const uint64_t End = Address + Size;
    uint64_t Cursor = Address;
    bool first = true;
    while (Cursor < End) {
        MEMORY_BASIC_INFORMATION mbi;
        std::memset(&mbi, 0, sizeof(mbi));
        if (os.VirtualQueryEx(h, Cursor, &mbi, sizeof(mbi)) == 0) {
            if (first) {
                // Nothing could be asked of the target (it has ended): no
                // all-zero buffer passed off as its memory.
                err = GetLastError();
                FLogR(L"[%d] %s :: Unable to query memory at %.8x   [%d: %s]",
                      GA(PID, Name, Cursor, err, SysErrorMessage(err)));
                return nullptr;
            }
            break;
        }
        first = false;
        const uint64_t regionEnd = Addr64(mbi.BaseAddress) + static_cast<uint64_t>(mbi.RegionSize);
        if (regionEnd <= Cursor) break;  // no progress: a malformed answer
        const uint64_t partEnd = std::min(regionEnd, End);
        if (!RegionUnused(mbi)) {
            const SIZE_T len = static_cast<SIZE_T>(partEnd - Cursor);
            ReadPart(this, h, mbi, Cursor, len, buf + (Cursor - Address), len);
        }
        Cursor = regionEnd;
    }
    return owned.release();
}

uint32_t TProcess::ReadDWORD(uint64_t Address) {
    TTargetOS& os = TargetOS();
    const TTargetHandle held(os.OpenProcess(kReadAccess, FALSE, PID));
    const HANDLE h = held.Get();
    DWORD err = GetLastError();
    if (!h) {
        FLogR(L"Error opening [%d] %s for reading [%d: %s]", GA(PID, Name, err, SysErrorMessage(err)));
        return 0xFFFFFFFF;
    }
    uint32_t result = 0xFFFFFFFF;
    MEMORY_BASIC_INFORMATION mbi;
    std::memset(&mbi, 0, sizeof(mbi));
    if (os.VirtualQueryEx(h, Address, &mbi, sizeof(mbi)) != 0 && !RegionUnused(mbi)) {
        const uint64_t regionEnd = Addr64(mbi.BaseAddress) + static_cast<uint64_t>(mbi.RegionSize);
        // Bytes running into a reserved or free region are no value (some
        // systems read them as zeros).
        bool whole = regionEnd > Address;
        if (whole && regionEnd < Address + 4) {
            MEMORY_BASIC_INFORMATION next;
            std::memset(&next, 0, sizeof(next));
            whole = os.VirtualQueryEx(h, regionEnd, &next, sizeof(next)) != 0 && !RegionUnused(next);
        }
        if (whole) {
            const SIZE_T part = static_cast<SIZE_T>(std::min<uint64_t>(regionEnd, Address + 4) - Address);
            uint32_t value = 0;
            if (ReadPart(this, h, mbi, Address, part, &value, sizeof(value))) result = value;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Symbol texts
// ---------------------------------------------------------------------------

namespace {

// m: the module holding Addr (nullptr: none).
std::string SymbolText(const TProcess& P, TModule* m, int64_t AddrInternal, int64_t Addr, bool bShort,
                       bool bToggle, bool b64Address) {
    std::string text = bShort ? std::string() : AnsiText(Format(L"[%d] %s->", GA(P.PID, P.Name)));
    if (m)
        text += m->GetSymbolForVAInternal(AddrInternal, Addr, bToggle, b64Address);
    else
        text += AnsiText(Format(b64Address ? L"0x%.16x" : L"0x%.8x", GA(Addr)));
    return text;
}

}  // namespace

std::string TProcess::GetSymbolForAddressInternal(int64_t AddrInternal, int64_t Addr, bool bShort, bool bToggle,
                                                  bool b64Address) {
    TScanTimer timer(spNaming);
    return SymbolText(*this, ModList->GetModuleByPointer(Addr), AddrInternal, Addr, bShort, bToggle, b64Address);
}

std::string TProcess::GetSymbolForAddress(int64_t Addr, bool bShort, bool bToggle, bool b64Address) {
    TScanTimer timer(spNaming);
    TModule* m = ModList->GetModuleByPointer(Addr);
    // The same place in the module's local image.
    const int64_t local = m ? Addr - m->ModuleBase + static_cast<int64_t>(reinterpret_cast<uintptr_t>(m->pDisc)) : 0;
    return SymbolText(*this, m, local, Addr, bShort, bToggle, b64Address);
}

// ---------------------------------------------------------------------------
// Process list
// ---------------------------------------------------------------------------

namespace {

void ListThreads(uint32_t PID, TProcess* aProc) {
    TTargetOS& os = TargetOS();
    const TTargetHandle held(os.CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, PID));
    const HANDLE snap = held.Get();
    if (!held.Valid()) {
        DWORD err = GetLastError();
        FLogR(L"Failure getting Thread Snapshot for PID [%d] -- 0x%.8x (%s)", GA(PID, err, SysErrorMessage(err)));
        return;
    }
    THREADENTRY32 te;
    std::memset(&te, 0, sizeof(te));
    te.dwSize = sizeof(te);
    if (!os.Thread32First(snap, &te)) {
        DWORD err = GetLastError();
        FLogR(L"Thread32First failed for PID [%d] -- 0x%.8x (%s)", GA(PID, err, SysErrorMessage(err)));
    } else {
        // The snapshot holds the threads of the whole system.
        do {
            if (te.th32OwnerProcessID == PID) aProc->Threads->Add(te.th32ThreadID);
        } while (os.Thread32Next(snap, &te));
    }
}

int32_t AddIcon(HICON icon) {
    struct TCtx {
        HICON icon;
        int32_t index;
    } ctx{icon, g_IndexMainIcon};
    CallSink([](TLogSink& s, void* p) {
        auto* c = static_cast<TCtx*>(p);
        c->index = s.AddProcessIcon(c->icon);
    }, &ctx);
    return ctx.index;
}

void CallBackProcess(TProcList& L, uint32_t PID) {
    TTargetOS& os = TargetOS();
    if (PID == os.CurrentProcessId()) return;  // never lists itself
    std::unique_ptr<TProcess> owned(new TProcess);
    TProcess* const p = owned.get();
    p->PID = PID;
    const TTargetHandle held(os.OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, PID));
    if (const HANDLE h = held.Get()) {
        p->Path = os.ProcessPath(h);
        p->Name = ExtractFilePart(p->Path);
        p->b64 = g_b64Bit && os.Is64BitProcess(h);
        p->bAccess = true;
        // 64-bit processes get their threads from the server list.
        if (!p->b64) ListThreads(PID, p);
        if (HICON icon = os.FileIcon(p->Path)) {
            p->IconIndex = AddIcon(icon);
            DestroyIcon(icon);
        } else {
            p->IconIndex = g_IndexMainIcon;
        }
    } else {
        p->b64 = g_b64Bit;
        p->bAccess = false;
        p->Name = PID == 0 ? L"Idle" : PID == 4 ? L"System" : L"<No Access>";
    }
    L.Add(owned.release());
}

}  // namespace

TProcList::~TProcList() { Clear(); }

int32_t TProcList::Add(TProcess* p) {
    FList.push_back(p);
    return Count() - 1;
}

void TProcList::Clear() {
    for (TProcess* p : FList) delete p;
    FList.clear();
}

TProcess* TProcList::GetProcessByPID(uint32_t PID) const {
    for (TProcess* p : FList)
        if (p->PID == PID) return p;
    return nullptr;
}

bool TProcList::GetProcesses() {
    TTargetOS& os = TargetOS();
    Clear();
    // Grow the id buffer until the whole list fits (a full buffer may have
    // cut it).
    std::vector<DWORD> ids(4096);
    DWORD needed = 0;
    for (;;) {
        const DWORD cb = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        if (!os.EnumProcs(ids.data(), cb, &needed)) {
            DWORD err = GetLastError();
            FLogR(L"Unable to list processes! [%d: %s]", GA(err, SysErrorMessage(err)));
            os.ErrorBox(L"Unable to list processes", L"Error");
            return false;
        }
        if (needed < cb || ids.size() >= (1u << 24)) break;
        ids.resize(ids.size() * 2);
    }
    const size_t count = std::min<size_t>(needed / sizeof(DWORD), ids.size());
    for (size_t i = 0; i < count; ++i) CallBackProcess(*this, ids[i]);

    TTargetView held;
    int32_t n = os.QueryThreads(0, held.Out(), nullptr);
    const void* view = held.Get();
    if (n > 0 && view) {
        // The whole list, however long, but never past the view.
        const size_t records = std::min<size_t>(static_cast<size_t>(n), os.ViewCapacity(view, sizeof(aThread)));
        std::unordered_map<uint32_t, TProcess*> byPid;
        for (auto it = FList.rbegin(); it != FList.rend(); ++it) byPid[(*it)->PID] = *it;
        for (size_t i = 0; i < records; ++i) {
            aThread rec;
            std::memcpy(&rec, static_cast<const uint8_t*>(view) + i * sizeof(aThread), sizeof(rec));
            auto f = byPid.find(rec.PID);
            if (f != byPid.end()) f->second->Threads->Add(rec.TID);
        }
    }
    return true;
}
