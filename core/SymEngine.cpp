#include "SymEngine.h"

#include "PEImage.h"
#include "RTL.h"
#include "uLog.h"

#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvsym {
namespace {

constexpr ULONG SymTagPublicSymbol = 10;

struct TSym {
    uint32_t Rva;
    uint32_t Ordinal;
    bool Named;  // false: "Ordinal<n>"
    bool Forwarder;
    std::string Name;
};

struct TImage {
    std::string Name;
    std::string Key;  // Name upper-cased
    uint64_t Base = 0;
    uint64_t Size = 0;
    uint32_t TimeStamp = 0;
    uint32_t SizeOfImage = 0;
    std::vector<TSym> Syms;  // by RVA; at one RVA real names first, lowest ordinal first
    std::unordered_map<std::string, size_t> ByName;
    std::unordered_map<uint32_t, size_t> ByOrdinal;
};

void BuildSymbols(TImage& img, const TPEImage::TExportTable& t) {
    for (const auto& e : t.Exports) {
        if (e.Names.empty()) {
            img.Syms.push_back({e.Rva, e.Ordinal, false, e.Forwarder, "Ordinal" + std::to_string(e.Ordinal)});
        } else {
            for (const auto& n : e.Names) img.Syms.push_back({e.Rva, e.Ordinal, true, e.Forwarder, n});
        }
    }
    std::stable_sort(img.Syms.begin(), img.Syms.end(), [](const TSym& a, const TSym& b) {
        if (a.Rva != b.Rva) return a.Rva < b.Rva;
        if (a.Named != b.Named) return a.Named;
        if (a.Ordinal != b.Ordinal) return a.Ordinal < b.Ordinal;
        return a.Name < b.Name;
    });
    for (size_t i = 0; i < img.Syms.size(); ++i) {
        const TSym& s = img.Syms[i];
        img.ByName.emplace(s.Name, i);  // first (lowest RVA) wins for a repeated name
        img.ByOrdinal.emplace(s.Ordinal, i);
    }
}

bool ReadImage(TImage& img, const void* base, uint64_t maxSize, std::wstring& headerError,
               std::wstring& exportError) {
    TPEImage pe;
    if (!pe.OpenMappedView(base, maxSize)) {
        headerError = pe.Error();
        return false;
    }
    img.Base = reinterpret_cast<uintptr_t>(base);
    img.Size = pe.Size();
    if (pe.SizeOfImage() && pe.SizeOfImage() < img.Size) img.Size = pe.SizeOfImage();
    img.SizeOfImage = pe.SizeOfImage();
    img.TimeStamp = pe.FileHeader().TimeDateStamp;
    TPEImage::TExportTable t;
    pe.ReadExports(t, exportError);
    BuildSymbols(img, t);
    return true;
}

class TEngine {
public:
    std::mutex Lock;
    bool Initialised = false;
    bool Invade = false;
    DWORD Options = 0;
    std::map<uint64_t, TImage> Images;       // by base
    std::vector<uint64_t> Order;             // registration order
    std::map<uint64_t, TImage> OwnModules;  // cache of the own process's modules
    std::vector<uint64_t> OwnOrder;          // their load order

    void Reset() {
        Images.clear();
        Order.clear();
        OwnModules.clear();
        OwnOrder.clear();
        Initialised = false;
        Invade = false;
    }

    const TImage* ImageAt(uint64_t addr) const {
        auto it = Images.upper_bound(addr);
        if (it == Images.begin()) return nullptr;
        --it;
        const TImage& img = it->second;
        return addr - img.Base < img.Size ? &img : nullptr;
    }

    // Refreshes the cache of the own process's modules (loaded images are
    // read with the same bounds as any other).
    void RefreshOwnModules() {
        std::vector<HMODULE> mods(256);
        DWORD needed = 0;
        for (;;) {
            if (!EnumProcessModules(GetCurrentProcess(), mods.data(), DWORD(mods.size() * sizeof(HMODULE)),
                                    &needed))
                return;
            if (needed <= mods.size() * sizeof(HMODULE)) break;
            mods.resize(needed / sizeof(HMODULE) + 16);
        }
        mods.resize(needed / sizeof(HMODULE));
        std::map<uint64_t, TImage> fresh;
        OwnOrder.clear();
        for (HMODULE m : mods) {
            const uint64_t base = reinterpret_cast<uintptr_t>(m);
            // Held while it is read: another thread may unload it meanwhile.
            HMODULE pin = nullptr;
            if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(m), &pin))
                continue;
            struct TUnpin {
                HMODULE h;
                ~TUnpin() { FreeLibrary(h); }
            } unpin{pin};
            if (pin != m) continue;  // another module took its place
            TPEImage pe;
            if (!pe.OpenMappedView(m)) continue;
            auto old = OwnModules.find(base);
            if (old != OwnModules.end() && old->second.SizeOfImage == pe.SizeOfImage() &&
                old->second.TimeStamp == pe.FileHeader().TimeDateStamp) {
                fresh.emplace(base, std::move(old->second));
                OwnOrder.push_back(base);
                continue;
            }
            TImage img;
            std::wstring he, ee;
            if (ReadImage(img, m, 0, he, ee)) {
                fresh.emplace(base, std::move(img));
                OwnOrder.push_back(base);
            }
        }
        OwnModules.swap(fresh);
    }
};

TEngine& Engine() {
    // Never destroyed: a worker may still ask while the program ends.
    static TEngine* e = new TEngine;
    return *e;
}

bool IsOwnProcess(HANDLE h) {
    return h == GetCurrentProcess() || (h && GetProcessId(h) == GetCurrentProcessId());
}

BOOL FailWith(DWORD err) {
    SetLastError(err);
    return FALSE;
}

bool SymbolRecordOk(const TSymbolInfo* s) {
    return s && s->SizeOfStruct >= sizeof(TSymbolInfo);
}

void Fill(TSymbolInfo* s, const TImage& img, const TSym& sym) {
    const ULONG maxLen = s->MaxNameLen;
    s->TypeIndex = 0;
    s->Reserved[0] = s->Reserved[1] = 0;
    s->Index = 0;
    s->Size = 0;
    s->ModBase = img.Base;
    s->Flags = SYMFLAG_EXPORT | (sym.Forwarder ? SYMFLAG_FORWARDER : 0);
    s->Value = 0;
    s->Address = img.Base + sym.Rva;
    s->Register = 0;
    s->Scope = 0;
    s->Tag = SymTagPublicSymbol;
    s->NameLen = ULONG(sym.Name.size());
    if (maxLen > 0) {
        const size_t n = std::min<size_t>(sym.Name.size(), maxLen - 1);
        std::memcpy(s->Name, sym.Name.data(), n);
        s->Name[n] = '\0';
    }
}

// The symbol of an image named name: a real export name first, then
// "Ordinal<n>".
const TSym* FindInImage(const TImage& img, const std::string& name) {
    auto it = img.ByName.find(name);
    if (it != img.ByName.end()) return &img.Syms[it->second];
    if (name.size() > 7 && name.compare(0, 7, "Ordinal") == 0) {
        uint64_t n = 0;
        for (size_t i = 7; i < name.size(); ++i) {
            const char c = name[i];
            if (c < '0' || c > '9') return nullptr;
            n = n * 10 + uint64_t(c - '0');
            if (n > 0xFFFFFFFFull) return nullptr;
        }
        auto o = img.ByOrdinal.find(uint32_t(n));
        if (o != img.ByOrdinal.end()) return &img.Syms[o->second];
    }
    return nullptr;
}

}  // namespace

DWORD SymSetOptions(DWORD options) {
    TEngine& e = Engine();
    std::lock_guard<std::mutex> g(e.Lock);
    const DWORD old = e.Options;
    e.Options = options;
    return old;
}

BOOL SymInitialize(HANDLE hProcess, PCSTR, BOOL invadeProcess) {
    if (!IsOwnProcess(hProcess)) return FailWith(ERROR_INVALID_HANDLE);
    TEngine& e = Engine();
    std::lock_guard<std::mutex> g(e.Lock);
    e.Reset();
    e.Initialised = true;
    e.Invade = invadeProcess != FALSE;
    return TRUE;
}

BOOL SymCleanup(HANDLE hProcess) {
    if (!IsOwnProcess(hProcess)) return FailWith(ERROR_INVALID_HANDLE);
    TEngine& e = Engine();
    std::lock_guard<std::mutex> g(e.Lock);
    if (!e.Initialised) return FailWith(ERROR_INVALID_HANDLE);
    e.Reset();
    return TRUE;
}

DWORD64 SymLoadModule(HANDLE hProcess, HANDLE, PCSTR, PCSTR moduleName, DWORD64 base, DWORD size) {
    if (!IsOwnProcess(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (base == 0 || uint64_t(uintptr_t(base)) != base) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string name = moduleName ? moduleName : "";
    TImage img;
    std::wstring headerError, exportError;
    {
        TEngine& e = Engine();
        std::lock_guard<std::mutex> g(e.Lock);
        if (!e.Initialised) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        if (e.Images.count(base)) {
            SetLastError(0);
            return 0;
        }
        if (ReadImage(img, reinterpret_cast<const void*>(uintptr_t(base)), size, headerError, exportError)) {
            img.Name = name;
            img.Key = UpperAscii(name);
            e.Images.emplace(base, std::move(img));
            e.Order.push_back(base);
        }
    }
    // Logged outside the lock: the line may wait for the window thread.
    if (!headerError.empty()) {
        FLogR(L"[SymEngine] Malformed image \"%s\" at %s: %s", GA(name, PEHex(base), headerError));
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return 0;
    }
    if (!exportError.empty())
        FLogR(L"[SymEngine] Malformed export table in \"%s\": %s", GA(name, exportError));
    SetLastError(0);
    return base;
}

BOOL SymUnloadModule(HANDLE hProcess, DWORD64 base) {
    if (!IsOwnProcess(hProcess)) return FailWith(ERROR_INVALID_HANDLE);
    TEngine& e = Engine();
    std::lock_guard<std::mutex> g(e.Lock);
    if (!e.Initialised) return FailWith(ERROR_INVALID_HANDLE);
    if (!e.Images.erase(base)) return FailWith(ERROR_MOD_NOT_FOUND);
    e.Order.erase(std::remove(e.Order.begin(), e.Order.end(), base), e.Order.end());
    return TRUE;
}

BOOL SymFromAddr(HANDLE hProcess, DWORD64 address, DWORD64* displacement, TSymbolInfo* symbol) {
    if (!IsOwnProcess(hProcess)) return FailWith(ERROR_INVALID_HANDLE);
    if (!SymbolRecordOk(symbol)) return FailWith(ERROR_INVALID_PARAMETER);
    TEngine& e = Engine();
    std::lock_guard<std::mutex> g(e.Lock);
    if (!e.Initialised) return FailWith(ERROR_INVALID_HANDLE);
    const TImage* img = e.ImageAt(address);
    if (!img) return FailWith(ERROR_MOD_NOT_FOUND);
    const uint64_t off = address - img->Base;
    auto it = std::upper_bound(img->Syms.begin(), img->Syms.end(), off,
                               [](uint64_t v, const TSym& s) { return v < s.Rva; });
    if (it == img->Syms.begin()) return FailWith(ERROR_NOT_FOUND);
    const uint32_t rva = std::prev(it)->Rva;
    auto first = std::lower_bound(img->Syms.begin(), it, rva, [](const TSym& s, uint32_t v) { return s.Rva < v; });
    Fill(symbol, *img, *first);
    if (displacement) *displacement = off - rva;
    return TRUE;
}

BOOL SymFromName(HANDLE hProcess, PCSTR name, TSymbolInfo* symbol) {
    if (!IsOwnProcess(hProcess)) return FailWith(ERROR_INVALID_HANDLE);
    if (!SymbolRecordOk(symbol) || !name) return FailWith(ERROR_INVALID_PARAMETER);
    TEngine& e = Engine();
    std::lock_guard<std::mutex> g(e.Lock);
    if (!e.Initialised) return FailWith(ERROR_INVALID_HANDLE);
    const std::string text = name;
    const size_t bang = text.find('!');
    if (bang != std::string::npos) {
        const std::string key = UpperAscii(text.substr(0, bang));
        const std::string sym = text.substr(bang + 1);
        bool known = false;
        // The latest registration of a name answers first.
        for (auto b = e.Order.rbegin(); b != e.Order.rend(); ++b) {
            const TImage& img = e.Images.at(*b);
            if (img.Key != key) continue;
            known = true;
            if (const TSym* s = FindInImage(img, sym)) {
                Fill(symbol, img, *s);
                return TRUE;
            }
        }
        return FailWith(known ? ERROR_NOT_FOUND : ERROR_MOD_NOT_FOUND);
    }
    // A bare name: the own process's modules, then the registered images.
    if (e.Invade) {
        e.RefreshOwnModules();
        for (uint64_t b : e.OwnOrder) {
            const TImage& img = e.OwnModules.at(b);
            if (const TSym* s = FindInImage(img, text)) {
                Fill(symbol, img, *s);
                return TRUE;
            }
        }
    }
    for (uint64_t b : e.Order) {
        const TImage& img = e.Images.at(b);
        if (const TSym* s = FindInImage(img, text)) {
            Fill(symbol, img, *s);
            return TRUE;
        }
    }
    return FailWith(ERROR_NOT_FOUND);
}

}  // namespace kvsym
