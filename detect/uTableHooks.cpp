/*
 * Compares each module's export and import address tables in the file image with those in the
 * memory copy, and adds a THook to the process's HookList for every slot that leads somewhere
 * else. ScanEAT walks the export slots, records each file RVA in the module's OrdList together
 * with nBase, and checks a changed forwarder slot by following its forwarder chain. ScanIAT,
 * through TImportScan, walks the import descriptors and resolves every entry to the address its
 * exporter should supply. Ordinal imports read the exporter's OrdList, so ScanEAT must run on an
 * exporting module before any importer's ScanIAT; otherwise those entries end with an ORDLIST NIL
 * line. Names are resolved through the symbol engine of the scanner's own process, where each
 * module's file view is registered under its registration name, and the module behind an answer is
 * found by matching the view base that answered against pDisc.
 */
#include "uTableHooks.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "PEImage.h"
#include "SymEngine.h"
#include "UIntList.h"
#include "gClasses.h"
#include "uLog.h"
#include "uScanImage.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// Longest import, export or forwarder name read from an image.
constexpr size_t kMaxNameLen = 1u << 16;
// Both codes are compared with the GetLastError value that SymByName captures. Name and
// FollowForwarders pick their fallback by which of the two a failed look-up left.
constexpr DWORD kErrNotFound = 0x490;    // the image lacks the name
constexpr DWORD kErrModNotFound = 0x7E;  // no image registered under the name

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// Every text these lines name (module names, import and export names,
// forwarder texts) comes from the target, so each is cut to a sane length.
void Red(TCoreScanThread* t, const std::wstring& fmt, const TVarRecArray& a) { QFLog(t, 2, fmt, LogTexts(a)); }

// Cuts spaces, tabs, CR and LF from both ends, so "  A!B \n" gives "A!B". A text made only of
// these characters gives an empty string, not npos arithmetic.
std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A file name without its last four characters (the extension, whatever it is).
std::string Stem(const std::string& name) { return name.size() > 4 ? name.substr(0, name.size() - 4) : std::string(); }

// Upper-case, so that it matches the names RegistrationName gives and GetModuleBySymHandle is
// handed. The look-up texts built in ForwardLookupText use the lower-case form instead.
const char* Suffix(bool pe64) { return pe64 ? "_X64" : "_X86"; }

// Signed, so it can be added to ModuleBase values and to negative RVA differences without casts at
// each use.
int64_t Addr(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// "MOD_x64!Func" with every "#" made "Ordinal": the registered name of a
// forwarder's module and its function.
std::string OrdinalNames(const std::string& s) {
    // Replaces every '#', in the module part as well as the function part. An ordinal forwarder
    // "NTDLL.#12" becomes "NTDLL_x64!#12" in ForwardLookupText and then "NTDLL_x64!Ordinal12".
    std::string out;
    for (char c : s) {
        if (c == '#')
            out += "Ordinal";
        else
            out += c;
    }
    return out;
}

// mod is taken exactly as written in the forwarder text, with no extension stripped and no case
// changed; only the bitness suffix and the "!" are added.
std::string ForwardLookupText(const std::string& mod, const std::string& func, bool pe64) {
    return OrdinalNames(mod + (pe64 ? "_x64!" : "_x86!") + func);
}

// A symbol record; the name resolution needs no room for the name.
struct TSymRec {
    // The first 88 bytes are the fixed record, declared through SizeOfStruct, and the rest is room
    // for a name of up to MaxNameLen characters. alignas keeps the record's 64-bit fields aligned
    // inside the byte array.
    alignas(8) uint8_t buf[88 + 2000];
    explicit TSymRec(ULONG maxNameLen) {
        std::memset(buf, 0, sizeof(buf));
        rec()->SizeOfStruct = 88;
        rec()->MaxNameLen = maxNameLen;
    }
    kvsym::TSymbolInfo* rec() { return reinterpret_cast<kvsym::TSymbolInfo*>(buf); }
    kvsym::TSymbolInfo* operator->() { return rec(); }
};

// The error is taken straight after the failed call, before anything else can overwrite it. err is
// 0 whenever the look-up succeeds.
bool SymByName(const std::string& text, TSymRec& r, DWORD& err) {
    err = 0;
    if (kvsym::SymFromName(GetCurrentProcess(), text.c_str(), r.rec())) return true;
    err = GetLastError();
    return false;
}

// The module whose registered file image is the view at base.
TModule* ModuleOfView(TProcess* p, uint64_t base) {
    // A null base never matches. Discarded entries and api-set (modVirtual) entries are skipped,
    // so a view an api-set entry borrows is always credited to its host. The first match in list
    // order wins.
    if (!base) return nullptr;
    for (TModule* m : *p->ModList)
        if (m->ModState != modDiscard && m->ModState != modVirtual && m->pDisc && uint64_t(uintptr_t(m->pDisc)) == base)
            return m;
    return nullptr;
}

// rva lies in the module's export directory: a forwarder text.
bool InExportRange(const TModule& m, uint64_t rva) {
    // Absent when the module has no export directory. With a directory at 0x1000 of size 0x200,
    // rva 0x11F0 lies inside it and 0x1200 does not.
    IMAGE_DATA_DIRECTORY d;
    if (!DiscDirectory(m, IMAGE_DIRECTORY_ENTRY_EXPORT, d)) return false;
    return rva >= d.VirtualAddress && rva < uint64_t(d.VirtualAddress) + d.Size;
}

// A symbol found in holder's image is a forwarder by its flag or because
// it lies in holder's export directory.
bool IsForwarder(kvsym::TSymbolInfo* s, const TModule& holder) {
    // Without a file view only the symbol's flag can mark a forwarder. Otherwise the symbol's
    // address, taken relative to the view base, is tested as an RVA against the export directory.
    if (s->Flags & SYMFLAG_FORWARDER) return true;
    const uint64_t base = uint64_t(uintptr_t(holder.pDisc));
    return base && s->Address >= base && InExportRange(holder, s->Address - base);
}

// The zero-terminated text at a local address inside the module's file image.
bool ViewText(const TModule& m, uint64_t address, std::string& out) {
    // An address wider than a pointer cannot lie in a view of this process. The text must end with
    // a zero inside the file image, within kMaxNameLen characters.
    if (address > UINTPTR_MAX) return false;
    const TImageSpan disc = DiscSpan(m);
    uint64_t off = 0;
    return disc.OffsetOf(reinterpret_cast<const void*>(uintptr_t(address)), off) &&
           disc.ReadCString(off, out, kMaxNameLen);
}

// The module registered for a name the tables give: under stem + suffix (an
// api-set entry leads to its host), else through the module that the
// scanner itself has loaded for loadName.
TModule* RegisteredModule(TProcess* p, const std::string& stem, const std::string& loadName, bool pe64) {
    // For example, stem "kernel32" on a 32-bit target is looked up as "KERNEL32_X86". An api-set
    // entry found this way is replaced by its host through DupMod.
    TModule* m = p->ModList->GetModuleBySymHandle(UpperAscii(stem + Suffix(pe64)));
    if (m && m->ModState == modVirtual) m = m->DupMod;
    if (m) return m;
    // This fallback only sees modules loaded into the scanner's own process. It maps loadName to
    // that module's file name and looks up the file's stem under the registration scheme instead.
    HMODULE h = GetModuleHandleA(loadName.c_str());
    if (!h) return nullptr;
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(h, path, MAX_PATH);
    if (!n) return nullptr;
    const std::string file = AnsiText(ExtractFilePart(std::wstring(path, n)));
    return p->ModList->GetModuleBySymHandle(UpperAscii(Stem(file) + Suffix(pe64)));
}

// ---------------------------------------------------------------------------
// Forwarder chains
// ---------------------------------------------------------------------------

enum class TFwd { Ok, Unreadable, BadText, LookupFailed, NotRegistered, TooLong };

// Filled as far as the chain got. text always holds the last text tried, so that failure lines can
// name it; mod and address are set only on Ok, and err only on LookupFailed.
struct TFwdEnd {
    TModule* mod = nullptr;  // the module whose export the chain ends at
    uint64_t address = 0;    // that export in its file image
    std::string text;        // the last forwarder text or look-up text
    DWORD err = 0;           // of a failed look-up
};

// Follows the forwarder whose text lies at address in holder's file image
// to the export it ends at, each module found by its registered image.
TFwd FollowForwarders(TProcess* p, bool pe64, const TModule* holder, uint64_t address, TFwdEnd& out) {
    // No name room is needed, because only Address, ModBase and Flags of the answer are used.
    TSymRec r(0);
    for (int step = 0;; ++step) {
        // The limit is checked before each read, so at most kMaxForwarderSteps texts are followed.
        // TooLong leaves in text the last look-up text of the chain.
        if (step == kMaxForwarderSteps) return TFwd::TooLong;
        std::string text;
        if (!ViewText(*holder, address, text)) return TFwd::Unreadable;
        out.text = text;
        const size_t dot = text.find('.');
        if (dot == std::string::npos) return TFwd::BadText;
        // The text splits at its first dot: "NTDLL.RtlAllocateHeap" gives module "NTDLL" and
        // function "RtlAllocateHeap".
        const std::string mod = text.substr(0, dot), func = text.substr(dot + 1);
        out.text = ForwardLookupText(mod, func, pe64);
        DWORD e = 0;
        bool found = SymByName(out.text, r, e);
        // Only a missing module earns a second try. A missing function in a found module is
        // reported as it stands.
        if (!found && e == kErrModNotFound) {
            // Registered under another name (an api-set name, another extension).
            TModule* m = RegisteredModule(p, mod, mod, pe64);
            if (m && m->pDisc) {
                out.text = m->SymHandle + "!" + OrdinalNames(func);
                found = SymByName(out.text, r, e);
            }
        }
        if (!found) {
            out.err = e;
            return TFwd::LookupFailed;
        }
        // The module is identified by the view that answered, not by the name in the text. A
        // forwarder found in that module becomes the next holder, and its address points at the
        // next text inside that view.
        TModule* at = ModuleOfView(p, r->ModBase);
        if (!at) return TFwd::NotRegistered;
        if (!IsForwarder(r.rec(), *at)) {
            out.mod = at;
            out.address = r->Address;
            return TFwd::Ok;
        }
        holder = at;
        address = r->Address;
    }
}

// ---------------------------------------------------------------------------
// One import-table entry
// ---------------------------------------------------------------------------

// How one entry's resolution ended.
enum class TRes { Ok, Ended, EndDescriptor };

// State of one by-name entry, shared by every Name call for that entry. dupcount counts fallbacks
// and bounds them; fellBack records that the very first look-up failed, which turns off the
// KERNEL32/KERNELBASE recheck in Entry.
struct TEntry {
    int dupcount = 0;
    bool homonymTried = false;
    bool fellBack = false;
    std::string report;  // the look-up text named by a failure line
};

// Scans the imports of one module, Imp. pe64 follows the headers of the file image, so it decides
// both the thunk width and the registration suffix used.
class TImportScan {
public:
    TImportScan(TProcess* p, TModule* m, TCoreScanThread* t) : P(p), Imp(m), T(t), pe64(m->INH64 != nullptr) {}

    void Run(const void* pIb, const void* rpIB);

private:
    TProcess* P;
    TModule* Imp;
    TCoreScanThread* T;
    bool pe64;

    // An exact match on the registered name; callers pass names already in upper case.
    TModule* BySym(const std::string& name) const { return P->ModList->GetModuleBySymHandle(name); }
    TRes Ordinal(TModule* M0, uint32_t n, int64_t foundRva, int64_t& E, TModule*& X);
    TRes Name(const std::string& descName, TModule* M, const std::string& N, TEntry& st, int64_t& expected,
              TModule*& R);
    TRes Entry(const std::string& descName, TModule* M0, uint64_t fileEntry, uint64_t F, const TImageSpan& disc);
    void Report(TModule* M0, TModule* X, int64_t E, uint64_t F, bool byName, const std::string& N, uint32_t ord);
};

// index is the ordinal minus the export base: with nBase 1, ordinal 5 reads OrdList[4]. On Ok, E
// is an RVA relative to M0's base and X is the module that really exports the function.
TRes TImportScan::Ordinal(TModule* M0, uint32_t n, int64_t foundRva, int64_t& E, TModule*& X) {
    if (!M0->OrdList) {
        Red(T, L"Failure getting SymAddress for Ordinal [%d] - [%s] nBase: %d  -- ORDLIST NIL -- ",
            GA(n, M0->ModuleName, M0->nBase));
        return TRes::Ended;
    }
    const int64_t index = int64_t(n) - M0->nBase;
    if (index < 0 || index >= M0->OrdList->GetCount()) {
        Red(T, L"Failure getting SymAddress for Ordinal [%d] - [%s] nBase: %d", GA(n, M0->ModuleName, M0->nBase));
        return TRes::Ended;
    }
    E = M0->OrdList->Get(int32_t(index));
    X = M0;
    // An unused slot (0), an entry that already matches, or a missing view leaves E as the export
    // table gives it.
    if (E == 0 || E == foundRva || !M0->pDisc) return TRes::Ok;
    TSymRec r(2000);
    const uint64_t base = uint64_t(uintptr_t(M0->pDisc));
    // Only a symbol of M0's own image says anything about this export.
    if (!kvsym::SymFromAddr(GetCurrentProcess(), base + uint64_t(E), nullptr, r.rec()) || r->Address == 0 ||
        r->ModBase != base)
        return TRes::Ok;
    if (!IsForwarder(r.rec(), *M0)) {
        // E is set to the RVA of the symbol the look-up gives, counted from M0's view.
        E = int64_t(r->Address - base);
        return TRes::Ok;
    }
    TFwdEnd end;
    switch (FollowForwarders(P, pe64, M0, r->Address, end)) {
        case TFwd::Ok:
            // Re-bases the final export into M0's terms. With the end module at 0x7FF800000000,
            // the export at RVA 0x1234 and M0 at 0x7FF810000000, E becomes 0x1234-0x10000000, so
            // M0->ModuleBase+E is 0x7FF800001234.
            E = int64_t(end.address - uint64_t(uintptr_t(end.mod->pDisc))) + end.mod->ModuleBase - M0->ModuleBase;
            X = end.mod;
            return TRes::Ok;
        case TFwd::Unreadable:
            // An unreadable forwarder text stops the rest of this descriptor and logs nothing.
            return TRes::EndDescriptor;
        case TFwd::BadText:
            Red(T, L"Failure getting SymAddress for forwarded Import [%s] -- Bad forwarder text", GA(Trim(end.text)));
            return TRes::Ended;
        case TFwd::LookupFailed:
            Red(T, L"Failure getting SymAddress for forwarded Import [%s] -- 0x%.8x (%s)",
                GA(Trim(end.text), end.err, SysErrorMessage(end.err)));
            return TRes::Ended;
        case TFwd::NotRegistered:
            Red(T, L"Failure getting SymAddress for forwarded Import [%s] -- Forwarded module not registered",
                GA(Trim(end.text)));
            return TRes::Ended;
        case TFwd::TooLong:
            Red(T, L"Failure getting SymAddress for forwarded Import [%s] -- Forwarder chain longer than %d steps",
                GA(Trim(end.text), kMaxForwarderSteps));
            return TRes::Ended;
    }
    return TRes::Ended;
}

TRes TImportScan::Name(const std::string& descName, TModule* M, const std::string& N, TEntry& st, int64_t& expected,
                       TModule*& R) {
    // Tries, in order: M itself; its homonym once (DupMod); KERNEL32; then KERNELBASE. The last
    // two are tried only while the error is not-found. With all of them failing, dupcount runs 0,
    // 0, 1, 2→3, 4, and one line is logged naming the last look-up text made while dupcount was
    // still 0.
    TSymRec r(0);
    // Each pass either ends or moves dupcount on (or tries the homonym once),
    // so the loop is bounded.
    for (;;) {
        const std::string t = M->SymHandle + "!" + N;
        if (st.dupcount == 0) st.report = t;
        DWORD e = 0;
        if (!SymByName(t, r, e)) {
            if (st.dupcount == 0) st.fellBack = true;
            if (e == kErrNotFound && st.dupcount == 0 && M->DupMod && !st.homonymTried) {
                M = M->DupMod;
                st.homonymTried = true;
                continue;
            }
            ++st.dupcount;
            if (e == kErrNotFound && st.dupcount == 1) {
                M = BySym(std::string("KERNEL32") + Suffix(pe64));
                if (M) continue;
            } else if (e == kErrNotFound && st.dupcount == 2) {
                M = BySym(std::string("KERNELBASE") + Suffix(pe64));
                st.dupcount = 3;
                if (M) continue;
            }
            Red(T, L"Failure getting SymAddress for Import [%s] -- 0x%.8x (%s)",
                GA(Trim(st.report), e, SysErrorMessage(e)));
            return TRes::Ended;
        }
        if (r->Address == 0) {
            Red(T, L"Failure getting SymAddress for Import [%s] -- Address is NULL",
                GA(Trim(Stem(descName) + "!" + Trim(N))));
            return TRes::Ended;
        }
        // A plain export: its RVA within the view that answered becomes the expected value,
        // relative to M.
        if (!(r->Flags & SYMFLAG_FORWARDER)) {
            expected = int64_t(r->Address - r->ModBase);
            R = M;
            return TRes::Ok;
        }
        // The forwarder chain; each module is the one whose registered image
        // answered the look-up.
        TModule* fwd = nullptr;
        // Inner chain walk. Each step reads the text at r->Address in the holder's view, and a
        // successful look-up moves r to the next link.
        TModule* holder = ModuleOfView(P, r->ModBase);
        bool restart = false;
        for (int step = 0; !restart; ++step) {
            std::string text;
            if (!holder || !ViewText(*holder, r->Address, text)) return TRes::EndDescriptor;
            // The limit is checked after the text is read, so the line can name it.
            if (step == kMaxForwarderSteps) {
                Red(T,
                    L"A_Failure getting SymAddress for forwarded Import [%s] -- Forwarder chain longer than %d steps",
                    GA(Trim(text), kMaxForwarderSteps));
                return TRes::Ended;
            }
            const size_t dot = text.find('.');
            if (dot == std::string::npos) {
                Red(T, L"A_Failure getting SymAddress for forwarded Import [%s] -- Bad forwarder text", GA(Trim(text)));
                return TRes::Ended;
            }
            const std::string mod = text.substr(0, dot);
            const std::string t2 = ForwardLookupText(mod, text.substr(dot + 1), pe64);
            if (SymByName(t2, r, e)) {
                fwd = ModuleOfView(P, r->ModBase);
                if (!fwd) {
                    Red(T, L"A_Failure getting SymAddress for forwarded Import [%s] -- Forwarded module not registered",
                        GA(Trim(t2)));
                    return TRes::Ended;
                }
                if (!IsForwarder(r.rec(), *fwd)) break;
                holder = fwd;
                continue;
            }
            // At most two such redirects happen (dupcount < 2). Each one restarts the outer
            // look-up of N in a new M, after which KERNEL32.DLL is taken as KERNELBASE.DLL.
            if (e == kErrModNotFound && st.dupcount < 2) {
                // Registered under another name: go on with N in the module
                // the scanner itself loads for that name.
                if (HMODULE h = GetModuleHandleA(mod.c_str())) {
                    wchar_t path[MAX_PATH];
                    const DWORD n = GetModuleFileNameW(h, path, MAX_PATH);
                    std::string file = AnsiText(ExtractFilePart(std::wstring(path, n)));
                    if (UpperAscii(file) == "KERNEL32.DLL" && st.dupcount >= 1) file = "KERNELBASE.DLL";
                    TModule* next = BySym(Stem(file) + Suffix(pe64));
                    ++st.dupcount;
                    if (next) {
                        M = next;
                        // Setting restart ends the inner loop through its condition; the outer
                        // loop then continues.
                        restart = true;
                        continue;
                    }
                }
            }
            Red(T, L"A_Failure getting SymAddress for forwarded Import [%s] -- 0x%.8x (%s)",
                GA(Trim(t2), e, SysErrorMessage(e)));
            return TRes::Ended;
        }
        if (restart) continue;
        // Same re-basing as in Ordinal: the final export's RVA in fwd's view plus the difference
        // between fwd's base and M's base.
        expected = int64_t(r->Address - uint64_t(uintptr_t(fwd->pDisc))) + fwd->ModuleBase - M->ModuleBase;
        R = M;
        return TRes::Ok;
    }
}

void TImportScan::Report(TModule* M0, TModule* X, int64_t E, uint64_t F, bool byName, const std::string& N,
                         uint32_t ord) {
    // Classification: F inside M0's range is local; F inside another module of M0's name is
    // homonymous (by name compared case-insensitively, by ordinal exactly); anything else,
    // including an F inside no module, is intermodular.
    const bool b64 = P->b64;
    TModule* bMod = P->ModList->GetModuleByPointer(int64_t(F));
    THookType type = htIATIntermodular;
    if (int64_t(F) >= M0->ModuleBase && uint64_t(F) - uint64_t(M0->ModuleBase) < uint64_t(M0->ModuleSize))
        type = htIATLocal;
    else if (bMod && (byName ? UpperAsciiW(bMod->ModuleName) == UpperAsciiW(M0->ModuleName)
                             : bMod->ModuleName == M0->ModuleName))
        type = htIATHomonymous;

    std::wstring hooked;
    // E here is the absolute expected address. By name, the function name is cut to 255 characters
    // in the label.
    if (byName) {
        hooked = Format(L"[%d] %s!%s->IMPORTS(%s)%s",
                        GA(P->PID, P->Name, Imp->ModuleName, M0->ModuleName, "!" + N.substr(0, 255)));
    } else {
        bool named = false;
        // place is E moved into X's view. The label takes the symbol engine's name only when X's
        // view has a symbol there; otherwise it falls back to the ordinal form. The symbol record
        // itself is freed at once.
        if (X->pDisc) {
            const int64_t place = Addr(X->pDisc) + E - X->ModuleBase;
            if (kvsym::TSymbolInfo* s = X->GetSSymbolForVA(place)) {
                FreeSymbolRecord(s);
                hooked = WideText(P->GetSymbolForAddressInternal(place, E, false, false, b64));
                named = true;
            }
        }
        if (!named)
            hooked = Format(L"[%d] %s!%s->IMPORTS(%s)!ORDINAL(%d)",
                            GA(P->PID, P->Name, Imp->ModuleName, M0->ModuleName, ord));
    }
    // The found address is named in the view of the module that contains it, or through the
    // process when no module holds it.
    const std::string sym = bMod ? P->GetSymbolForAddressInternal(Addr(bMod->pDisc) + int64_t(F) - bMod->ModuleBase,
                                                                  int64_t(F), true, false, b64)
                                 : P->GetSymbolForAddress(int64_t(F), true, false, b64);
    // For a 32-bit target, F is printed as 32 bits.
    const std::wstring red = b64 ? Format(L"0x%.16x => [0x%.16x] :: %s", GA(E, F, sym))
                                 : Format(L"0x%.8x => [0x%.8x] :: %s", GA(E, uint32_t(F), sym));

    // Texts are complete: only now take the append lock.
    THook* h = new THook;
    h->OwnerProcess = P;
    h->OwnerModule = Imp;
    h->_Type = type;
    // Both the start and the original value hold the expected address; dwSize is 4 whatever the
    // bitness.
    h->dwVAStart = E;
    h->Original = E;
    h->dwSize = 4;
    h->sHookedObj = hooked;
    h->sredInfo = red;
    P->HookList->Add(h);
}

TRes TImportScan::Entry(const std::string& descName, TModule* M0, uint64_t fileEntry, uint64_t F,
                        const TImageSpan& disc) {
    // The top bit of the thunk marks an ordinal import, and the ordinal is its low 16 bits: 32-bit
    // 0x80000005 is ordinal 5.
    const bool byOrdinal = pe64 ? (fileEntry >> 63) != 0 : (fileEntry & 0x80000000u) != 0;
    if (byOrdinal) {
        const uint32_t ord = uint32_t(fileEntry & 0xFFFF);
        int64_t E = 0;
        TModule* X = nullptr;
        const int64_t foundRva = int64_t(F) - M0->ModuleBase;
        const TRes res = Ordinal(M0, ord, foundRva, E, X);
        if (res != TRes::Ok) return res;
        // Only a live entry that differs from the resolved export is reported, as an absolute
        // expected address.
        if (E != foundRva) Report(M0, X, M0->ModuleBase + E, F, false, {}, ord);
        return TRes::Ok;
    }
    // A name thunk is the RVA of a 2-byte hint followed by the name, hence rva+2. An entry that is
    // too short is logged and skipped, while a name with no terminator stops the descriptor.
    const uint64_t rva = fileEntry & 0xFFFFFFFFu;
    if (!disc.InRange(rva + 2, 4)) {
        Red(T, L"=> Name Import <UNREADABLE> imported from [%s]", GA(Imp->ModuleName));
        return TRes::Ok;
    }
    std::string N;
    if (!disc.ReadCString(rva + 2, N, kMaxNameLen)) return TRes::EndDescriptor;

    TEntry st;
    int64_t expected = 0;
    TModule* R = nullptr;
    TRes res = Name(descName, M0, N, st, expected, R);
    if (res != TRes::Ok) return res;
    bool rechecked = false;
    for (;;) {
        // expected is relative to R. With R at 0x10000000, expected 0x2345 and F 0x10002345,
        // foundRva is 0x2345 and the entry is in order; an expected of 0 is never reported.
        const int64_t foundRva = int64_t(F) - R->ModuleBase;
        if (expected == foundRva || expected == 0) return TRes::Ok;
        // The partner recheck runs once, and only when the first look-up succeeded. It reuses st,
        // so fallbacks counted so far still bound it.
        if (!st.fellBack && !rechecked) {
            // KERNEL32 and KERNELBASE export many functions under the same
            // name; an entry that leads to the partner's is in order.
            const std::string rn = UpperAscii(AnsiText(R->ModuleName));
            TModule* partner = nullptr;
            if (rn == "KERNELBASE.DLL")
                partner = BySym(std::string("KERNEL32") + Suffix(pe64));
            else if (rn == "KERNEL32.DLL")
                partner = BySym(std::string("KERNELBASE") + Suffix(pe64));
            if (partner) {
                rechecked = true;
                res = Name(descName, partner, N, st, expected, R);
                if (res != TRes::Ok) return res;
                continue;
            }
        }
        break;
    }
    // Skipped when g_CorDllMain is set.
    if (g_CorDllMain && N == "_CorDllMain") return TRes::Ok;
    // By name, X plays no part in Report, so M0 is passed for it.
    Report(M0, M0, R->ModuleBase + expected, F, true, N, 0);
    return TRes::Ok;
}

// pIb and rpIB point at the import directory in the file view and in the memory copy. Offsets are
// taken from these pointers, not from the directory's RVA.
void TImportScan::Run(const void* pIb, const void* rpIB) {
    QSLogF(T, L"[%s] Scanning IAT", GA(Imp->ModuleName));
    // A pIb equal to the view base itself ends the scan without a line.
    if (pIb == Imp->pDisc) return;
    // Directories beyond NumberOfRvaAndSizes do not exist.
    IMAGE_DATA_DIRECTORY dir;
    if (!DiscDirectory(*Imp, IMAGE_DIRECTORY_ENTRY_IMPORT, dir)) return;
    const TImageSpan disc = DiscSpan(*Imp), mem = MemSpan(*Imp);
    uint64_t fileOff = 0, memOff = 0;
    if (!disc.OffsetOf(pIb, fileOff) || !mem.OffsetOf(rpIB, memOff)) {
        Red(T, L"[ScanIAT] Import directory of %s lies outside its images (RVA 0x%.8x)",
            GA(Imp->ModuleName, dir.VirtualAddress));
        return;
    }
    const uint64_t width = pe64 ? 8 : 4;
    for (uint64_t k = 0;; ++k) {
        TImportBlock fd, md;
        const uint64_t at = fileOff + k * sizeof(TImportBlock), mat = memOff + k * sizeof(TImportBlock);
        // Descriptors are read in step from both images; a read that fails in either one is logged
        // and ends the scan.
        if (!disc.Read(at, fd) || !mem.Read(mat, md)) {
            Red(T, L"[ScanIAT] Import descriptor of %s at RVA 0x%.8x lies outside its images",
                GA(Imp->ModuleName, uint32_t(at)));
            return;
        }
        // A zero thunk RVA or name in either copy is the terminating descriptor.
        if (!fd.pFirstThunk || !fd.dwName || !md.pFirstThunk || !md.dwName) return;
        std::string name, memName;
        // The memory copy's name is read at the file's name RVA, not at the one in md.
        if (!disc.ReadCString(fd.dwName, name, kMaxNameLen) || !mem.ReadCString(fd.dwName, memName, kMaxNameLen)) {
            Red(T, L"[ScanIAT] Import name of %s at RVA 0x%.8x lies outside its images",
                GA(Imp->ModuleName, fd.dwName));
            return;
        }
        // An empty name skips only this descriptor; later ones are still scanned.
        if (name.empty() || memName.empty()) {
            Red(T, L"[IAT-Scan] Bad Read-Ptr in %s", GA(Imp->ModuleName));
            continue;
        }
        TModule* M0 = RegisteredModule(P, Stem(name), name, pe64);
        if (!M0) {
            Red(T, L"Failure: Import-Dll not found [%s]; Imported from [%s]", GA(name, Imp->ModuleName));
            continue;
        }
        // A bound table holds addresses; its names are in the original thunks.
        const uint64_t fileArr =
            fd.dwTimeDateStamp == 0xFFFFFFFFu && fd.dwCharacteristics ? fd.dwCharacteristics : fd.pFirstThunk;
        // The live thunks are always read at the file descriptor's FirstThunk RVA, even when md
        // says otherwise.
        const uint64_t memArr = fd.pFirstThunk;
        for (uint64_t i = 0;; ++i) {
            uint64_t fe = 0, me = 0;
            bool ok;
            if (pe64) {
                ok = disc.Read(fileArr + i * width, fe) && mem.Read(memArr + i * width, me);
            } else {
                uint32_t f32 = 0, m32 = 0;
                ok = disc.Read(fileArr + i * width, f32) && mem.Read(memArr + i * width, m32);
                fe = f32;
                me = m32;
            }
            // A zero or unreadable thunk in either array ends this descriptor's entries.
            if (!ok || fe == 0 || me == 0) break;
            if (Entry(name, M0, fe, me, disc) == TRes::EndDescriptor) break;
        }
    }
}

// ---------------------------------------------------------------------------
// Export table
// ---------------------------------------------------------------------------

void ReportExport(TProcess* P, TModule& m, uint32_t slot, uint32_t fileRva, uint32_t memRva, uint64_t slotsRva) {
    // slot is the index into the function array; its ordinal is slot plus nBase.
    const bool b64 = P->b64;
    std::wstring hooked;
    bool named = false;
    if (m.pDisc) {
        const int64_t place = Addr(m.pDisc) + fileRva;
        if (kvsym::TSymbolInfo* s = m.GetSSymbolForVA(place)) {
            // Only the export at this very address names the slot. One that
            // the symbol table left out (a forwarder text too long to take)
            // would otherwise be named after the export below it.
            named = s->Address == uint64_t(place);
            FreeSymbolRecord(s);
            if (named)
                hooked = WideText(P->GetSymbolForAddressInternal(place, m.ModuleBase + fileRva, false, false, b64));
        }
    }
    if (!named) hooked = Format(L"[%d] %s->%s!ORDINAL(%d)", GA(P->PID, P->Name, m.ModuleName, int64_t(slot) + m.nBase));

    // found is truncated to 32 bits for a 32-bit target; the hook type below uses the untruncated
    // target instead.
    const int64_t expected = m.ModuleBase + fileRva;
    int64_t found = m.ModuleBase + memRva;
    if (!b64) found = int64_t(uint32_t(found));
    // Named in the image of the module that holds the found address.
    const std::string sym = P->GetSymbolForAddress(found, true, false, b64);
    const std::wstring red = b64 ? Format(L"0x%.16x => [0x%.16x] :: %s", GA(expected, found, sym))
                                 : Format(L"0x%.8x => [0x%.8x] :: %s", GA(expected, found, sym));
    const int64_t target = m.ModuleBase + int64_t(memRva);

    THook* h = new THook;
    h->OwnerProcess = P;
    h->OwnerModule = &m;
    h->_Type = target >= m.ModuleBase && uint64_t(target - m.ModuleBase) < uint64_t(m.ModuleSize) ? htEATLocal
                                                                                                  : htEATIntermodular;
    // The live address of the slot itself: with base 0x10000000, AddressOfFunctions 0x3000 and
    // slot 5, this is 0x10003014. Original keeps the file RVA.
    h->dwVAStart = m.ModuleBase + int64_t(slotsRva) + 4 * int64_t(slot);
    h->dwSize = 4;
    h->Original = fileRva;
    h->sHookedObj = hooked;
    h->sredInfo = red;
    P->HookList->Add(h);
}

// True when a changed forwarder slot leads exactly to the function the
// forwarder names.
bool ForwarderIntact(TProcess* P, TModule& m, uint32_t slot, uint32_t fileRva, uint32_t memRva, bool& passOver,
                     TCoreScanThread* T) {
    // On Ok the slot is intact when its live address equals the end export's live address. With m
    // at 0x70000000, the end module at 0x77000000 and A = 0x1500, only a memRva of 0x07001500
    // passes. passOver asks the caller to skip the slot without a report.
    passOver = false;
    TFwdEnd end;
    const int32_t ordinal = int32_t(int64_t(slot) + m.nBase);
    switch (FollowForwarders(P, m.INH64 != nullptr, &m, uint64_t(uintptr_t(m.IDH)) + fileRva, end)) {
        case TFwd::Ok: {
            const int64_t A = int64_t(end.address - uint64_t(uintptr_t(end.mod->pDisc)));
            return int64_t(memRva) + m.ModuleBase - end.mod->ModuleBase == A;
        }
        case TFwd::Unreadable:
            passOver = true;
            return false;
        case TFwd::LookupFailed:
            // Of the look-up failures, only a missing module is logged here. Every false return
            // still leads the caller to report the slot.
            if (end.err == kErrModNotFound)
                Red(T, L"[EAT-SCAN] (%s) Forwarded module of ordinal %d not registered [%s]",
                    GA(m.ModuleName, ordinal, Trim(end.text)));
            return false;
        case TFwd::NotRegistered:
            Red(T, L"[EAT-SCAN] (%s) Forwarded module of ordinal %d not registered [%s]",
                GA(m.ModuleName, ordinal, Trim(end.text)));
            return false;
        case TFwd::TooLong:
            Red(T, L"[EAT-SCAN] (%s) Forwarder chain of ordinal %d longer than %d steps",
                GA(m.ModuleName, ordinal, kMaxForwarderSteps));
            return false;
        case TFwd::BadText:
            return false;
    }
    return false;
}

}  // namespace

void ScanEAT(TProcess* aProc, TModule* aModule, TCoreScanThread* aThread) {
    // Any header mismatch below returns before OrdList is built, so ordinal imports from this
    // module later end with an ORDLIST NIL line.
    TModule& m = *aModule;
    QSLogF(aThread, L"[%s] Scanning EAT", GA(m.ModuleName));
    IMAGE_DATA_DIRECTORY dir;
    if (!DiscDirectory(m, IMAGE_DIRECTORY_ENTRY_EXPORT, dir)) return;
    const TImageSpan disc = DiscSpan(m), mem = MemSpan(m);
    IMAGE_EXPORT_DIRECTORY fd, md;
    if (!disc.Read(dir.VirtualAddress, fd)) {
        Red(aThread, L"[EAT-SCAN] %s has broken(?) Exporttable", GA(m.ModuleName));
        return;
    }
    if (!mem.Read(dir.VirtualAddress, md)) {
        Red(aThread, L"[EAT-SCAN] Memory Image [0x%.08x](%s) has corrupted Exporttable!",
            GA(m.ModuleBase, m.ModuleName));
        return;
    }
    if (fd.NumberOfFunctions != md.NumberOfFunctions) {
        Red(aThread, L"[EAT-SCAN] (%s) NumberOfFunctions mismatch! File:%d, Memory:%d ",
            GA(m.ModuleName, int32_t(fd.NumberOfFunctions), int32_t(md.NumberOfFunctions)));
        return;
    }
    if (fd.NumberOfNames != md.NumberOfNames) {
        Red(aThread, L"[EAT-SCAN] (%s) NumberOfNames mismatch! File:%d, Memory:%d ",
            GA(m.ModuleName, int32_t(fd.NumberOfNames), int32_t(md.NumberOfNames)));
        return;
    }
    if (fd.Base != md.Base) {
        Red(aThread, L"[EAT-SCAN] (%s) Ordinal-Base mismatch! File:%d, Memory:%d ",
            GA(m.ModuleName, int32_t(fd.Base), int32_t(md.Base)));
        return;
    }
    // Ordinals are 16-bit, so no slot past the first 65,536 can be reached;
    // of those, the slots that lie inside both images are compared. A count
    // larger than the table must not turn what follows the table (the
    // import address table, data) into export slots: an array that begins
    // inside the export directory is read only up to its end, where linkers
    // end the table.
    const uint64_t n = std::min<uint64_t>(fd.NumberOfFunctions, TPEImage::MaxTableEntries);
    const uint64_t dirEnd = uint64_t(dir.VirtualAddress) + dir.Size;
    const bool inDirectory = fd.AddressOfFunctions >= dir.VirtualAddress && fd.AddressOfFunctions < dirEnd;
    // Example: a directory at 0x5000 of size 0x400, AddressOfFunctions 0x5040 and a count of 1000
    // give 240 readable slots. The rest go to OrdList as 0, count as outside, and lead to one
    // "broken" line.
    const TImageSpan fileSlots{disc.Base, inDirectory ? std::min(disc.Size, dirEnd) : disc.Size};
    uint64_t fileOutside = 0, memOutside = 0;
    // OrdList gets exactly one entry per slot index below n, so OrdList[ordinal - nBase] is the
    // file RVA that Ordinal reads.
    m.nBase = int32_t(fd.Base);
    m.OrdList = new TIntList;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t fileRva = 0, memRva = 0;
        if (!fileSlots.Read(fd.AddressOfFunctions + i * 4, fileRva)) {
            // Nothing the loader could resolve either: an unused ordinal.
            m.OrdList->Add(0);
            ++fileOutside;
            continue;
        }
        m.OrdList->Add(int64_t(fileRva));
        // The live slot is read through the memory copy's own AddressOfFunctions.
        if (!mem.Read(md.AddressOfFunctions + i * 4, memRva)) {
            ++memOutside;
            continue;
        }
        if (fileRva == memRva) continue;
        // A file RVA inside the export directory is a forwarder text, so the changed slot is
        // judged by following its chain rather than by plain comparison.
        if (fileRva >= dir.VirtualAddress && fileRva < dirEnd) {
            // A forwarder the loader could not bind is cleared, not
            // redirected: it leads nowhere (Wine clears kernel32's 16-bit
            // forwarders so).
            if (memRva == 0) continue;
            bool passOver = false;
            if (ForwarderIntact(aProc, m, uint32_t(i), fileRva, memRva, passOver, aThread) || passOver) continue;
        }
        ReportExport(aProc, m, uint32_t(i), fileRva, memRva, fd.AddressOfFunctions);
    }
    // Each kind of out-of-range slot is logged once, however many there were.
    if (fileOutside) Red(aThread, L"[EAT-SCAN] %s has broken(?) Exporttable", GA(m.ModuleName));
    if (memOutside)
        Red(aThread, L"[EAT-SCAN] Memory Image [0x%.08x](%s) has corrupted Exporttable!", GA(m.ModuleBase, m.ModuleName));
}

// Builds one TImportScan for aModule. Ordinal imports need ScanEAT to have run on the exporting
// modules first.
void ScanIAT(TProcess* aProc, TModule* aModule, const void* pIb, const void* rpIB, TCoreScanThread* aThread) {
    TImportScan(aProc, aModule, aThread).Run(pIb, rpIB);
}
