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
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvsym {
namespace {

constexpr ULONG SymTagPublicSymbol = 10;

struct TSym {
    uint32_t Rva;
    uint32_t Ordinal;
    uint32_t NameOff;  // in TImage::Names
    uint32_t NameLen;
    bool Named;  // false: "Ordinal<n>"
    bool Forwarder;
};

struct TImage {
    std::string Name;
    std::string Key;  // Name upper-cased
    uint64_t Base = 0;
    uint64_t Size = 0;
    uint32_t TimeStamp = 0;
    uint32_t SizeOfImage = 0;
    // Every symbol's name, back to back: one block per image, and the name
    // index points into it (a vector keeps its block when the image moves).
    std::vector<char> Names;
    std::vector<TSym> Syms;  // by RVA; at one RVA real names first, lowest ordinal first
    std::unordered_map<std::string_view, uint32_t> ByName;  // real names only
    std::vector<std::pair<uint32_t, uint32_t>> ByOrdinal;   // (ordinal, symbol), sorted

    std::string_view NameOf(const TSym& s) const { return {Names.data() + s.NameOff, s.NameLen}; }
};

void BuildSymbols(TImage& img, const TPEImage::TExportTable& t) {
    size_t bytes = 0, count = 0;
    for (const auto& e : t.Exports) {
        if (e.Names.empty()) {
            bytes += 7 + 10;  // "Ordinal" and up to ten digits
            ++count;
        }
        for (const auto& n : e.Names) bytes += n.size();
        count += e.Names.size();
    }
    img.Names.reserve(bytes);
    img.Syms.reserve(count);
    auto add = [&](const TPEImage::TExport& e, std::string_view name, bool named) {
        const uint32_t off = uint32_t(img.Names.size());
        img.Names.insert(img.Names.end(), name.begin(), name.end());
        img.Syms.push_back({e.Rva, e.Ordinal, off, uint32_t(name.size()), named, e.Forwarder});
    };
    for (const auto& e : t.Exports) {
        if (e.Names.empty()) {
            add(e, "Ordinal" + std::to_string(e.Ordinal), false);
        } else {
            for (const auto& n : e.Names) add(e, n, true);
        }
    }
    std::stable_sort(img.Syms.begin(), img.Syms.end(), [&img](const TSym& a, const TSym& b) {
        if (a.Rva != b.Rva) return a.Rva < b.Rva;
        if (a.Named != b.Named) return a.Named;
        if (a.Ordinal != b.Ordinal) return a.Ordinal < b.Ordinal;
        return img.NameOf(a) < img.NameOf(b);
    });
    img.ByOrdinal.reserve(img.Syms.size());
    for (uint32_t i = 0; i < img.Syms.size(); ++i) {
        const TSym& s = img.Syms[i];
        if (s.Named) img.ByName.emplace(img.NameOf(s), i);  // first (lowest RVA) wins for a repeated name
        img.ByOrdinal.emplace_back(s.Ordinal, i);
    }
    // For an ordinal with several names, the first symbol in address order.
    std::sort(img.ByOrdinal.begin(), img.ByOrdinal.end());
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
    // The bases registered under each upper-cased name, latest last.
    std::unordered_map<std::string, std::vector<uint64_t>> ByKey;
    std::map<uint64_t, TImage> OwnModules;  // cache of the own process's modules
    std::vector<uint64_t> OwnOrder;          // their load order

    void Reset() {
        Images.clear();
        Order.clear();
        ByKey.clear();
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
            auto old = OwnModules.find(base);
            if (old != OwnModules.end()) {
                // The same image still: its header page says so, and its
                // tables were read when it was cached.
                TPEImage head;
                if (head.Open(m, 0x1000) && head.SizeOfImage() == old->second.SizeOfImage &&
                    head.FileHeader().TimeDateStamp == old->second.TimeStamp) {
                    fresh.emplace(base, std::move(old->second));
                    OwnOrder.push_back(base);
                    continue;
                }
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
    const std::string_view name = img.NameOf(sym);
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
    s->NameLen = ULONG(name.size());
    if (maxLen > 0) {
        const size_t n = std::min<size_t>(name.size(), maxLen - 1);
        std::memcpy(s->Name, name.data(), n);
        s->Name[n] = '\0';
    }
}

// The symbol of an image named name: a real export name first, then
// "Ordinal<n>".
const TSym* FindInImage(const TImage& img, std::string_view name) {
    auto it = img.ByName.find(name);
    if (it != img.ByName.end()) return &img.Syms[it->second];
    if (name.size() > 7 && name.substr(0, 7) == "Ordinal") {
        uint64_t n = 0;
        for (size_t i = 7; i < name.size(); ++i) {
            const char c = name[i];
            if (c < '0' || c > '9') return nullptr;
            n = n * 10 + uint64_t(c - '0');
            if (n > 0xFFFFFFFFull) return nullptr;
        }
        auto o = std::lower_bound(img.ByOrdinal.begin(), img.ByOrdinal.end(), std::make_pair(uint32_t(n), 0u));
        if (o != img.ByOrdinal.end() && o->first == n) return &img.Syms[o->second];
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
    TEngine& e = Engine();
    enum class TState { Ready, NotStarted, Held };
    auto state = [&e, base] {
        return !e.Initialised ? TState::NotStarted : e.Images.count(base) ? TState::Held : TState::Ready;
    };
    auto refuse = [](TState st) -> DWORD64 {
        SetLastError(st == TState::NotStarted ? ERROR_INVALID_HANDLE : 0);
        return 0;
    };
    {
        std::lock_guard<std::mutex> g(e.Lock);
        if (const TState st = state(); st != TState::Ready) return refuse(st);
    }
    // The image is read outside the lock: other threads go on looking up
    // names meanwhile.
    const std::string name = moduleName ? moduleName : "";
    TImage img;
    std::wstring headerError, exportError;
    const bool ok = ReadImage(img, reinterpret_cast<const void*>(uintptr_t(base)), size, headerError, exportError);
    if (ok) {
        std::lock_guard<std::mutex> g(e.Lock);
        if (const TState st = state(); st != TState::Ready) return refuse(st);
        img.Name = name;
        img.Key = UpperAscii(name);
        e.ByKey[img.Key].push_back(base);
        e.Images.emplace(base, std::move(img));
        e.Order.push_back(base);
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
    auto it = e.Images.find(base);
    if (it == e.Images.end()) return FailWith(ERROR_MOD_NOT_FOUND);
    auto k = e.ByKey.find(it->second.Key);
    if (k != e.ByKey.end()) {
        k->second.erase(std::remove(k->second.begin(), k->second.end(), base), k->second.end());
        if (k->second.empty()) e.ByKey.erase(k);
    }
    e.Images.erase(it);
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
    const std::string_view text = name;
    const size_t bang = text.find('!');
    if (bang != std::string_view::npos) {
        const std::string_view sym = text.substr(bang + 1);
        auto k = e.ByKey.find(UpperAscii(std::string(text.substr(0, bang))));
        if (k == e.ByKey.end()) return FailWith(ERROR_MOD_NOT_FOUND);
        // The latest registration of a name answers first.
        for (auto b = k->second.rbegin(); b != k->second.rend(); ++b) {
            const TImage& img = e.Images.at(*b);
            if (const TSym* s = FindInImage(img, sym)) {
                Fill(symbol, img, *s);
                return TRUE;
            }
        }
        return FailWith(ERROR_NOT_FOUND);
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
