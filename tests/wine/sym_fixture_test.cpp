// The symbol engine on real DLLs mapped from disk: the fixture built by both
// compilers (named, ordinal-only, data and forwarded exports), system DLLs of
// both kinds, and corrupted copies of the fixture.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../unit/SymTestSupport.h"
#include "TestUtil.h"
#include "SymEngine.h"
#include "uProcessUtils.h"

using namespace kvsym;

namespace {

std::wstring TempName(const wchar_t* tag) { return UniqueTempPath(tag, L".dll"); }

std::vector<uint8_t> ReadWhole(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::vector<uint8_t> b(GetFileSize(h, nullptr));
    DWORD done = 0;
    ReadFile(h, b.data(), DWORD(b.size()), &done, nullptr);
    CloseHandle(h);
    return b;
}

void WriteWhole(const std::wstring& path, const std::vector<uint8_t>& b) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    WriteFile(h, b.data(), DWORD(b.size()), &done, nullptr);
    CloseHandle(h);
}

// Offsets in the file of the fields a corruption changes (the test reads
// the headers on its own, not with the reader under test).
struct FileLayout {
    uint32_t nt = 0, dataDirs = 0;
    uint32_t exportDirRva = 0, exportDirFile = 0;
    std::vector<IMAGE_SECTION_HEADER> secs;
    uint32_t ToFile(uint32_t rva) const {
        for (const auto& s : secs)
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
                return rva - s.VirtualAddress + s.PointerToRawData;
        return 0;
    }
    explicit FileLayout(const std::vector<uint8_t>& b) {
        nt = *reinterpret_cast<const uint32_t*>(b.data() + 0x3C);
        const auto* fh = reinterpret_cast<const IMAGE_FILE_HEADER*>(b.data() + nt + 4);
        const uint32_t oh = nt + 4 + sizeof(IMAGE_FILE_HEADER);
        const bool is64 = *reinterpret_cast<const uint16_t*>(b.data() + oh) == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        dataDirs = oh + (is64 ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                              : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
        exportDirRva = *reinterpret_cast<const uint32_t*>(b.data() + dataDirs);
        const auto* s = reinterpret_cast<const IMAGE_SECTION_HEADER*>(b.data() + oh + fh->SizeOfOptionalHeader);
        secs.assign(s, s + fh->NumberOfSections);
        exportDirFile = ToFile(exportDirRva);
    }
};

// One mapped and registered image.
struct Registered {
    void* view = nullptr;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD64 base = 0;
    DWORD loadError = 0;
    Registered(const std::wstring& path, const char* name) {
        view = MapLocal(path, hFile, nullptr);
        if (!view) return;
        base = SymLoadModule(GetCurrentProcess(), hFile, nullptr, name, reinterpret_cast<uintptr_t>(view), 0);
        loadError = GetLastError();
    }
    ~Registered() {
        if (base) SymUnloadModule(GetCurrentProcess(), base);
        if (view) UnmapLocal(view);
        if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
    }
};

class SymFixture : public SymSessionTest {
protected:
    static BOOL Name(const char* text, SymRecord& r) { return SymFromName(GetCurrentProcess(), text, r.rec()); }
    static uint32_t MarkerAt(DWORD64 addr, bool code) {
        const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(addr));
        if (code) {
            if (p[0] != 0xB8) return 0;  // mov eax, imm32
            ++p;
        }
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
};

class SymFixtureKinds : public SymFixture, public ::testing::WithParamInterface<bool> {
protected:
    std::wstring Dll() const { return BinPath(GetParam() ? L"symfix64.dll" : L"symfix32.dll"); }
    std::string Reg() const { return GetParam() ? "SYMFIX_X64" : "SYMFIX_X86"; }
};

TEST_P(SymFixtureKinds, AddressesForNames) {
    Registered img(Dll(), Reg().c_str());
    ASSERT_NE(img.base, 0u) << img.loadError;
    const std::string reg = Reg();
    std::string lower = reg;
    for (auto& c : lower) c = char(tolower(c));
    struct Case {
        std::string text;
        uint32_t marker;  // the function's return value, or the data value
        bool code;
    } cases[] = {
        {reg + "!FixAlpha", 0x11A1A1A1, true},
        {lower + "!FixBeta", 0x22B2B2B2, true},
        {"Symfix_X" + reg.substr(8) + "!FixGamma", 0x33C3C3C3, true},
        {reg + "!Ordinal5", 0x55E5E5E5, true},  // exported by ordinal only
        {reg + "!Ordinal6", 0x66F6F6F6, true},
        {reg + "!Ordinal1", 0x11A1A1A1, true},  // a named export by its ordinal
        {reg + "!FixAlias", 0x11A1A1A1, true},
        {reg + "!FixData", 0x77D7D7D7, false},
        {"FixGamma", 0x33C3C3C3, true},  // bare name
    };
    for (const auto& c : cases) {
        SymRecord r;
        ASSERT_TRUE(Name(c.text.c_str(), r)) << c.text << " error " << GetLastError();
        EXPECT_FALSE(r->Flags & SYMFLAG_FORWARDER) << c.text;
        EXPECT_EQ(r->ModBase, img.base);
        ASSERT_GE(r->Address, img.base);
        EXPECT_EQ(MarkerAt(r->Address, c.code), c.marker) << c.text;
    }
    struct Fwd {
        std::string text;
        const char* target;
    } fwds[] = {{reg + "!FwdTick", "KERNEL32.GetTickCount"}, {reg + "!FwdOrd", "SYMFIX.#5"},
                {reg + "!Ordinal8", "KERNEL32.GetTickCount"}};
    for (const auto& f : fwds) {
        SymRecord r;
        ASSERT_TRUE(Name(f.text.c_str(), r)) << f.text;
        EXPECT_TRUE(r->Flags & SYMFLAG_FORWARDER) << f.text;
        EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(r->Address)), f.target);
    }
    struct Err {
        std::string text;
        DWORD err;
    } errs[] = {
        {reg + "!Ordinal4", ERROR_NOT_FOUND},  // the unused ordinal
        {reg + "!fixalpha", ERROR_NOT_FOUND},
        {reg + "!Ordinal11", ERROR_NOT_FOUND},
        {reg + "!NoSuchExport", ERROR_NOT_FOUND},
        {"SYMFIX!FixAlpha", ERROR_MOD_NOT_FOUND},
        {(GetParam() ? "SYMFIX_X86" : "SYMFIX_X64") + std::string("!FixAlpha"), ERROR_MOD_NOT_FOUND},
    };
    for (const auto& e : errs) {
        SymRecord r;
        SetLastError(0);
        EXPECT_FALSE(Name(e.text.c_str(), r)) << e.text;
        EXPECT_EQ(GetLastError(), e.err) << e.text;
    }
    EXPECT_TRUE(sink.lines.empty());
}

TEST_P(SymFixtureKinds, NamesForAddresses) {
    Registered img(Dll(), Reg().c_str());
    ASSERT_NE(img.base, 0u);
    const std::string reg = Reg();
    const char* names[] = {"FixAlpha", "FixBeta", "FixGamma", "Ordinal5", "Ordinal6", "FixData"};
    for (const char* n : names) {
        SymRecord byName;
        ASSERT_TRUE(Name((reg + "!" + n).c_str(), byName)) << n;
        for (DWORD64 off : {0, 1, 4}) {
            SymRecord r;
            DWORD64 disp = 99;
            ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), byName->Address + off, &disp, r.rec())) << n;
            EXPECT_STREQ(r->Name, n) << "+" << off;
            EXPECT_EQ(r->Address, byName->Address);
            EXPECT_EQ(disp, off);
        }
    }
    // A forwarder's text is named as the forwarder.
    SymRecord f;
    ASSERT_TRUE(Name((reg + "!FwdOrd").c_str(), f));
    SymRecord r;
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), f->Address, nullptr, r.rec()));
    EXPECT_STREQ(r->Name, "FwdOrd");
    EXPECT_TRUE(r->Flags & SYMFLAG_FORWARDER);
    // Outside the image nothing answers.
    EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), img.base - 1, nullptr, r.rec()));
}

INSTANTIATE_TEST_SUITE_P(Fixture, SymFixtureKinds, ::testing::Values(false, true));

TEST_F(SymFixture, SameAnswersAsTheLoader) {
    Registered img(BinPath(L"symfix64.dll"), "SYMFIX_X64");
    ASSERT_NE(img.base, 0u);
    HMODULE m = LoadLibraryW(BinPath(L"symfix64.dll").c_str());
    ASSERT_NE(m, nullptr);
    const auto rva = [&](FARPROC p) { return uint64_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(m)); };
    struct Case {
        const char* text;
        FARPROC p;
    } cases[] = {
        {"SYMFIX_X64!FixAlpha", GetProcAddress(m, "FixAlpha")},
        {"SYMFIX_X64!FixData", GetProcAddress(m, "FixData")},
        {"SYMFIX_X64!Ordinal5", GetProcAddress(m, MAKEINTRESOURCEA(5))},
        {"SYMFIX_X64!Ordinal6", GetProcAddress(m, MAKEINTRESOURCEA(6))},
    };
    for (const auto& c : cases) {
        SymRecord r;
        ASSERT_NE(c.p, nullptr) << c.text;
        ASSERT_TRUE(Name(c.text, r)) << c.text;
        EXPECT_EQ(r->Address - img.base, rva(c.p)) << c.text;
    }
    // With the DLL loaded in the own process a bare name finds the loaded one.
    SymRecord r;
    ASSERT_TRUE(Name("FixBeta", r));
    EXPECT_EQ(r->Address, reinterpret_cast<uintptr_t>(GetProcAddress(m, "FixBeta")));
    FreeLibrary(m);
    ASSERT_TRUE(Name("FixBeta", r));
    EXPECT_EQ(r->ModBase, img.base);
}

TEST_F(SymFixture, SystemDllsOfBothKinds) {
    wchar_t win[MAX_PATH];
    GetWindowsDirectoryW(win, MAX_PATH);
    Registered k64(std::wstring(win) + L"\\system32\\kernel32.dll", "KERNEL32_X64");
    Registered k32(std::wstring(win) + L"\\syswow64\\kernel32.dll", "KERNEL32_X86");
    ASSERT_NE(k64.base, 0u);
    ASSERT_NE(k32.base, 0u);
    HMODULE own = GetModuleHandleW(L"kernel32.dll");
    for (const char* n : {"GetTickCount", "CreateFileW", "VirtualAlloc", "GetProcAddress", "LoadLibraryW"}) {
        SymRecord r64, r32;
        ASSERT_TRUE(Name((std::string("kernel32_x64!") + n).c_str(), r64)) << n;
        ASSERT_TRUE(Name((std::string("KERNEL32_X86!") + n).c_str(), r32)) << n;
        EXPECT_EQ(r32->ModBase, k32.base);
        if (!(r64->Flags & SYMFLAG_FORWARDER)) {
            // The file's export matches the loaded module's (no forwarder involved).
            const FARPROC p = GetProcAddress(own, n);
            const uintptr_t fileRva = uintptr_t(r64->Address - k64.base);
            if (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(own) < 0x10000000) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(own), fileRva) << n;
            }
        }
        SymRecord back;
        ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), r32->Address, nullptr, back.rec()));
        EXPECT_EQ(back->Address, r32->Address);
    }
    EXPECT_TRUE(sink.lines.empty());
}

// Corrupted copies of the fixture: a red line, no crash, and every export
// that the loader could still find.
TEST_F(SymFixture, CorruptedCopies) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, const FileLayout&)> corrupt;
        bool mapped;      // the system still maps it
        bool namesLost;   // FixAlpha can no longer be found by name
        bool ordinalsLost;
    } cases[] = {
        {"function count huge",
         [](auto& b, const FileLayout& l) {
             reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(b.data() + l.exportDirFile)->NumberOfFunctions = 0xFFFFFFFF;
         },
         true, false, false},
        {"function table RVA out of range",
         [](auto& b, const FileLayout& l) {
             reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(b.data() + l.exportDirFile)->AddressOfFunctions = 0x7FFFFFF0;
         },
         true, true, true},
        {"name table RVA out of range",
         [](auto& b, const FileLayout& l) {
             reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(b.data() + l.exportDirFile)->AddressOfNames = 0xFFFFFFF0;
         },
         true, true, false},
        {"name count huge",
         [](auto& b, const FileLayout& l) {
             reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(b.data() + l.exportDirFile)->NumberOfNames = 0x7FFFFFFF;
         },
         true, false, false},
        {"every name RVA out of range",
         [](auto& b, const FileLayout& l) {
             const auto* ed = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(b.data() + l.exportDirFile);
             auto* names = reinterpret_cast<uint32_t*>(b.data() + l.ToFile(ed->AddressOfNames));
             for (DWORD i = 0; i < ed->NumberOfNames; ++i) names[i] = 0x80000000u + i;
         },
         true, true, false},
        {"export directory beyond the image",
         [](auto& b, const FileLayout& l) { *reinterpret_cast<uint32_t*>(b.data() + l.dataDirs) = 0x00F00000; },
         true, true, true},
        {"truncated", [](auto& b, const FileLayout&) { b.resize(0x400); }, false, true, true},
        {"NT headers beyond the file",
         [](auto& b, const FileLayout&) { *reinterpret_cast<uint32_t*>(b.data() + 0x3C) = 0x7FFFFFF0; },
         false, true, true},
    };
    for (bool x64 : {false, true}) {
        const auto orig = ReadWhole(BinPath(x64 ? L"symfix64.dll" : L"symfix32.dll"));
        ASSERT_FALSE(orig.empty());
        const FileLayout layout(orig);
        ASSERT_NE(layout.exportDirFile, 0u);
        for (const auto& c : cases) {
            auto bytes = orig;
            c.corrupt(bytes, layout);
            const std::wstring path = TempName(L"bad");
            WriteWhole(path, bytes);
            sink.lines.clear();
            {
                Registered img(path, "BAD");
                SCOPED_TRACE(std::string(c.what) + (x64 ? " x64" : " x86"));
                EXPECT_EQ(img.view != nullptr, c.mapped);
                if (img.view) {
                    EXPECT_NE(img.base, 0u);  // registered with what could be read
                    EXPECT_EQ(sink.lines.size(), 1u);
                } else {
                    EXPECT_GE(sink.lines.size(), 1u);
                }
                for (const auto& l : sink.lines) EXPECT_EQ(l.colour, clLogRed);
                SymRecord r;
                EXPECT_EQ(!Name("BAD!FixAlpha", r), c.namesLost);
                if (img.base && c.namesLost) {
                    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
                }
                if (!c.namesLost) {
                    EXPECT_EQ(MarkerAt(r->Address, true), 0x11A1A1A1u);
                }
                if (img.base) {
                    EXPECT_EQ(!Name("BAD!Ordinal2", r), c.ordinalsLost);
                    if (!c.ordinalsLost) {
                        EXPECT_EQ(MarkerAt(r->Address, true), 0x22B2B2B2u);
                    }
                    // Every address of the image can be asked without harm.
                    for (DWORD64 a = img.base; a < img.base + 0x10000; a += 0x40)
                        SymFromAddr(GetCurrentProcess(), a, nullptr, r.rec());
                }
            }
            EXPECT_TRUE(DeleteFileW(path.c_str()));
        }
    }
}

}  // namespace
