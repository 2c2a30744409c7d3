// DLLs with the odd layouts a hostile module may use while the system loader
// still loads it: our reader and symbol engine must see the exports and
// imports the loader sees (PE32+ checked against the loader itself, PE32
// against the layout the test wrote).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../unit/SymTestSupport.h"
#include "CraftedDll.h"
#include "PEImage.h"
#include "SymEngine.h"
#include "TestUtil.h"
#include "uProcessUtils.h"
#include "uScanImage.h"

using namespace kvsym;

namespace {

struct Variant {
    const char* what;
    std::function<void(CraftedDll&)> set;
    bool redLine;  // the reader reports the table (the loader does not mind)
};

const Variant kVariants[] = {
    {"plain", [](CraftedDll&) {}, false},
    {"huge export count", [](CraftedDll& d) { d.numberOfFunctions = 0xFFFFFFFF; }, true},
    {"ordinal base that wraps", [](CraftedDll& d) { d.exportBase = 0xFFFFFFFE; }, false},
    {"exports in an execute-only section", [](CraftedDll& d) { d.exportExecuteOnly = true; }, false},
    {"short optional header",
     [](CraftedDll& d) {
         d.shortOptionalHeader = true;
         d.withImports = false;
     },
     false},
    {"import list ending at a nameless descriptor",
     [](CraftedDll& d) { d.importEnd = CraftedDll::ImportEnd::NameZero; }, false},
    {"import list ending at a descriptor without address table",
     [](CraftedDll& d) { d.importEnd = CraftedDll::ImportEnd::ThunkZero; }, false},
};

class CraftedDlls : public SymSessionTest, public ::testing::WithParamInterface<bool> {
protected:
    static std::string EngineName(const CraftedDll::Export& e, uint32_t base) {
        return e.name ? e.name : "Ordinal" + std::to_string(uint32_t(base + e.slot));
    }
    static uint32_t MarkerAt(uint64_t addr) {
        const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(addr));
        uint32_t v = 0;
        if (p[0] == 0xB8) std::memcpy(&v, p + 1, 4);
        return v;
    }
    // The names of an import descriptor's lookup table, as the loader binds
    // them.
    static std::vector<std::string> ThunkNames(const TPEImage& pe, const TPEImage::TImportDescriptor& d) {
        std::vector<std::string> names;
        const uint64_t step = pe.Is64() ? 8 : 4;
        for (uint64_t at = d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk;; at += step) {
            uint64_t v = 0;
            if (!pe.ReadPointer(at, v) || v == 0) break;
            std::string n;
            pe.ReadCString(uint32_t(v) + 2, n);
            names.push_back(n);
        }
        return names;
    }
};

TEST_P(CraftedDlls, ReaderAndEngineSeeWhatTheLoaderSees) {
    const bool x64 = GetParam();
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    const uintptr_t tick = reinterpret_cast<uintptr_t>(GetProcAddress(k32, "GetTickCount"));
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(std::string(v.what) + (x64 ? " PE32+" : " PE32"));
        CraftedDll d;
        d.x64 = x64;
        v.set(d);
        const std::vector<uint8_t> file = d.File();
        const std::wstring path = UniqueTempPath(L"crafted", L".dll");
        WriteFileBytes(path, std::string(file.begin(), file.end()));
        sink.lines.clear();

        HANDLE hFile = INVALID_HANDLE_VALUE;
        void* view = MapLocal(path, hFile, nullptr);
        ASSERT_NE(view, nullptr);
        const uint64_t vb = reinterpret_cast<uintptr_t>(view);
        TPEImage pe;
        ASSERT_TRUE(pe.OpenMappedView(view)) << std::string(pe.Error().begin(), pe.Error().end());
        ASSERT_EQ(SymLoadModule(GetCurrentProcess(), hFile, nullptr, "CRAFTED", vb, 0), vb);
        // The loader, where this process can load the kind.
        HMODULE m = x64 == (sizeof(void*) == 8) ? LoadLibraryW(path.c_str()) : nullptr;
        if (x64 == (sizeof(void*) == 8)) {
            ASSERT_NE(m, nullptr) << GetLastError();
        }
        const uintptr_t mb = reinterpret_cast<uintptr_t>(m);

        // Exports: the reader's table, the engine by name and by address,
        // the loader by name and by ordinal.
        TPEImage::TExportTable t;
        std::wstring err;
        EXPECT_EQ(pe.ReadExports(t, err), !v.redLine) << std::string(err.begin(), err.end());
        for (const auto& e : CraftedDll::Exports()) {
            const uint32_t ord = uint32_t(d.exportBase + e.slot);  // modulo 2^32, as the loader computes
            SCOPED_TRACE("ordinal " + std::to_string(ord));
            const TPEImage::TExport* x = nullptr;
            for (const auto& c : t.Exports)
                if (c.Ordinal == ord) x = &c;
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(x->Names, e.name ? std::vector<std::string>{e.name} : std::vector<std::string>{});
            EXPECT_EQ(x->Forwarder, e.forwarder != nullptr);
            if (e.forwarder) {
                EXPECT_EQ(x->ForwarderText, e.forwarder);
            } else {
                EXPECT_EQ(x->Rva, CraftedDll::FunctionRva(e.slot));
            }

            const std::string name = EngineName(e, d.exportBase);
            SymRecord r;
            ASSERT_TRUE(SymFromName(GetCurrentProcess(), ("crafted!" + name).c_str(), r.rec())) << name;
            EXPECT_EQ(bool(r->Flags & SYMFLAG_FORWARDER), e.forwarder != nullptr);
            if (e.forwarder) {
                EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(r->Address)), e.forwarder);
            } else {
                EXPECT_EQ(r->Address - vb, CraftedDll::FunctionRva(e.slot));
                EXPECT_EQ(MarkerAt(r->Address), e.marker);
                SymRecord back;
                ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), r->Address + 3, nullptr, back.rec()));
                EXPECT_EQ(back->Name, name);
            }
            if (!m) continue;
            std::vector<FARPROC> loaderAnswers;
            if (e.name) loaderAnswers.push_back(GetProcAddress(m, e.name));
            if (ord <= 0xFFFF) loaderAnswers.push_back(GetProcAddress(m, MAKEINTRESOURCEA(ord)));
            EXPECT_FALSE(loaderAnswers.empty());
            for (FARPROC p : loaderAnswers) {
                ASSERT_NE(p, nullptr);
                if (e.forwarder) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), tick);
                } else {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) - mb, r->Address - vb);
                }
            }
        }

        // Imports: the descriptors the loader binds, and their names.
        std::vector<TPEImage::TImportDescriptor> imps;
        EXPECT_TRUE(pe.ReadImportDescriptors(imps, err)) << std::string(err.begin(), err.end());
        ASSERT_EQ(imps.size(), d.withImports ? 1u : 0u);
        if (d.withImports) {
            EXPECT_EQ(imps[0].ModuleName, CraftedDll::kImportedModule);
            EXPECT_EQ(imps[0].FirstThunk, CraftedDll::kIat);
            EXPECT_EQ(ThunkNames(pe, imps[0]), CraftedDll::ImportedNames());
            if (m) {
                const auto names = CraftedDll::ImportedNames();
                for (size_t i = 0; i < names.size(); ++i) {
                    const uintptr_t bound = reinterpret_cast<const uintptr_t*>(mb + CraftedDll::kIat)[i];
                    EXPECT_EQ(bound, reinterpret_cast<uintptr_t>(GetProcAddress(k32, names[i].c_str()))) << names[i];
                }
            }
        }

        // Every reader of the headers finds the same directories.
        TModule mod;
        mod.IDH = static_cast<PIMAGE_DOS_HEADER>(view);
        mod.INH32 = const_cast<PIMAGE_NT_HEADERS32>(pe.NtHeaders32());
        mod.INH64 = const_cast<PIMAGE_NT_HEADERS64>(pe.NtHeaders64());
        mod.DiscSize = pe.Size();
        ASSERT_TRUE(mod.INH32 || mod.INH64);
        EXPECT_EQ(pe.NumberOfRvaAndSizes(), d.shortOptionalHeader ? 1u : 16u);
        for (uint32_t i = 0; i < 16; ++i) {
            IMAGE_DATA_DIRECTORY a, b;
            const bool inReader = pe.DataDirectory(i, a), inDetectors = DiscDirectory(mod, i, b);
            EXPECT_EQ(inReader, inDetectors) << "directory " << i;
            if (inReader && inDetectors) {
                EXPECT_EQ(a.VirtualAddress, b.VirtualAddress) << "directory " << i;
                EXPECT_EQ(a.Size, b.Size) << "directory " << i;
            }
        }

        EXPECT_EQ(sink.lines.size(), v.redLine ? 1u : 0u);
        for (const auto& l : sink.lines) EXPECT_EQ(l.colour, clLogRed);
        if (m) FreeLibrary(m);
        SymUnloadModule(GetCurrentProcess(), vb);
        UnmapLocal(view);
        CloseHandle(hFile);
        EXPECT_TRUE(DeleteFileW(path.c_str()));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CraftedDlls, ::testing::Values(false, true));

}  // namespace
