// The symbol engine on images built in memory: look-ups by address and by
// name, forwarders, error codes, registration life cycle, malformed images.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "SymEngine.h"
#include "SymTestSupport.h"
#include "SynthImage.h"

using namespace kvsym;

namespace {

// An image copied into its own allocation, as a mapped view would be.
struct View {
    uint8_t* base = nullptr;
    explicit View(const SynthImage& s) {
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, s.img.size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        std::memcpy(base, s.img.data(), s.img.size());
    }
    ~View() { VirtualFree(base, 0, MEM_RELEASE); }
    DWORD64 b() const { return reinterpret_cast<uintptr_t>(base); }
};

class SymEngineTest : public SymSessionTest {
protected:
    HANDLE P() { return GetCurrentProcess(); }
};

class SymKinds : public SymEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SymKinds, NamesForAddresses) {
    View v(SynthImage::Standard(GetParam()));
    ASSERT_EQ(SymLoadModule(P(), nullptr, nullptr, "SYNTH_X64", v.b(), 0), v.b());
    struct Case {
        uint32_t rva;
        const char* name;  // nullptr: not found
        uint32_t symRva;
        bool fwd;
    } cases[] = {
        {0x2000, "Alpha", 0x2000, false},  // alias at the same address: the lower ordinal
        {0x2001, "Alpha", 0x2000, false},
        {0x203F, "Alpha", 0x2000, false},
        {0x2040, "Beta", 0x2040, false},
        {0x2080, "Ordinal13", 0x2080, false},
        {0x20BF, "Ordinal13", 0x2080, false},
        {0x20C0, "Gamma", 0x20C0, false},
        {0x2FFF, "Gamma", 0x20C0, false},  // last byte of the image
        {0x1FFF, nullptr, 0, false},       // below the first code export: the forwarder texts lie lower
        {0x0000, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        SymRecord r;
        DWORD64 disp = 0xDEAD;
        const BOOL ok = SymFromAddr(P(), v.b() + c.rva, &disp, r.rec());
        if (!c.name) {
            // Below 0x2000 only the forwarder texts (0x14xx) can answer.
            if (ok) {
                EXPECT_TRUE(r->Flags & SYMFLAG_FORWARDER) << std::hex << c.rva;
            }
            continue;
        }
        ASSERT_TRUE(ok) << std::hex << c.rva;
        EXPECT_STREQ(r->Name, c.name) << std::hex << c.rva;
        EXPECT_EQ(r->NameLen, strlen(c.name));
        EXPECT_EQ(r->Address, v.b() + c.symRva);
        EXPECT_EQ(r->ModBase, v.b());
        EXPECT_EQ(disp, c.rva - c.symRva);
        EXPECT_EQ(bool(r->Flags & SYMFLAG_FORWARDER), c.fwd);
        EXPECT_EQ(r->SizeOfStruct, 88u);
        EXPECT_EQ(r->MaxNameLen, 2000u);
    }
    SymRecord r;
    EXPECT_FALSE(SymFromAddr(P(), v.b() + SynthImage::kSize, nullptr, r.rec()));  // one past the end
    EXPECT_FALSE(SymFromAddr(P(), v.b() - 1, nullptr, r.rec()));
    EXPECT_TRUE(SymFromAddr(P(), v.b() + 0x2010, nullptr, r.rec()));  // no displacement wanted
}

TEST_P(SymKinds, AddressesForNames) {
    View v(SynthImage::Standard(GetParam()));
    ASSERT_EQ(SymLoadModule(P(), nullptr, nullptr, "Synth_X86", v.b(), 0), v.b());
    const uint32_t fwdNameRva = reinterpret_cast<const DWORD*>(v.base + SynthImage::kFuncs)[6];
    const uint32_t fwdOrdRva = reinterpret_cast<const DWORD*>(v.base + SynthImage::kFuncs)[7];
    struct Case {
        const char* text;
        DWORD err;  // 0: found
        uint32_t rva;
        bool fwd;
    } cases[] = {
        {"SYNTH_X86!Alpha", 0, 0x2000, false},
        {"synth_x86!Beta", 0, 0x2040, false},
        {"Synth_X86!Gamma", 0, 0x20C0, false},
        {"SYNTH_X86!AliasOfAlpha", 0, 0x2000, false},
        {"SYNTH_X86!Ordinal13", 0, 0x2080, false},
        {"SYNTH_X86!Ordinal10", 0, 0x2000, false},
        {"SYNTH_X86!FwdName", 0, fwdNameRva, true},
        {"SYNTH_X86!Ordinal17", 0, fwdOrdRva, true},
        {"Alpha", 0, 0x2000, false},  // bare name
        {"SYNTH_X86!alpha", ERROR_NOT_FOUND, 0, false},  // export names keep their case
        {"SYNTH_X86!Ordinal12", ERROR_NOT_FOUND, 0, false},  // the unused slot
        {"SYNTH_X86!Ordinal99999999999", ERROR_NOT_FOUND, 0, false},
        {"SYNTH_X86!Ordinal", ERROR_NOT_FOUND, 0, false},
        {"SYNTH_X86!Ordinal1x", ERROR_NOT_FOUND, 0, false},
        {"SYNTH_X86!", ERROR_NOT_FOUND, 0, false},
        {"SYNTH_X64!Alpha", ERROR_MOD_NOT_FOUND, 0, false},
        {"!Alpha", ERROR_MOD_NOT_FOUND, 0, false},
        {"NoSuchExportAnywhere_h3", ERROR_NOT_FOUND, 0, false},
    };
    for (const auto& c : cases) {
        SymRecord r;
        SetLastError(0xBEEF);
        const BOOL ok = SymFromName(P(), c.text, r.rec());
        if (c.err) {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_EQ(GetLastError(), c.err) << c.text;
            continue;
        }
        ASSERT_TRUE(ok) << c.text;
        EXPECT_EQ(r->Address, v.b() + c.rva) << c.text;
        EXPECT_EQ(bool(r->Flags & SYMFLAG_FORWARDER), c.fwd) << c.text;
    }
    // The forwarder's address holds its text.
    SymRecord r;
    ASSERT_TRUE(SymFromName(P(), "SYNTH_X86!FwdName", r.rec()));
    EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(r->Address)), "OTHER.Function");
    // Asking by address for a forwarder's text gives the forwarder.
    SymRecord a;
    ASSERT_TRUE(SymFromAddr(P(), r->Address, nullptr, a.rec()));
    EXPECT_STREQ(a->Name, "FwdName");
    EXPECT_TRUE(a->Flags & SYMFLAG_FORWARDER);
}

INSTANTIATE_TEST_SUITE_P(PE, SymKinds, ::testing::Values(false, true));

TEST_F(SymEngineTest, NameRoomIsRespected) {
    View v(SynthImage::Standard(true));
    ASSERT_TRUE(SymLoadModule(P(), nullptr, nullptr, "S", v.b(), 0));
    SymRecord none(0);
    std::memset(none->Name, 'Z', 4);
    ASSERT_TRUE(SymFromName(P(), "S!AliasOfAlpha", none.rec()));
    EXPECT_EQ(none->Name[0], 'Z');  // no room: nothing written
    EXPECT_EQ(none->NameLen, 12u);
    SymRecord small(4);
    std::memset(small->Name, 'Z', 10);
    ASSERT_TRUE(SymFromName(P(), "S!AliasOfAlpha", small.rec()));
    EXPECT_STREQ(small->Name, "Ali");
    EXPECT_EQ(small->Name[4], 'Z');
    SymRecord bad;
    bad->SizeOfStruct = 40;
    EXPECT_FALSE(SymFromName(P(), "S!Alpha", bad.rec()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SymFromAddr(P(), v.b() + 0x2000, nullptr, nullptr));
}

TEST_F(SymEngineTest, RegistrationLifeCycle) {
    View a(SynthImage::Standard(true)), b(SynthImage::Standard(false));
    ASSERT_EQ(SymLoadModule(P(), nullptr, nullptr, "DUP", a.b(), 0), a.b());
    SetLastError(0xBEEF);
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "OTHER", a.b(), 0), 0u);  // base already held
    EXPECT_EQ(GetLastError(), 0u);
    // Two images under one name: the later registration answers.
    ASSERT_EQ(SymLoadModule(P(), nullptr, nullptr, "dup", b.b(), 0), b.b());
    SymRecord r;
    ASSERT_TRUE(SymFromName(P(), "DUP!Beta", r.rec()));
    EXPECT_EQ(r->ModBase, b.b());
    EXPECT_TRUE(SymUnloadModule(P(), b.b()));
    ASSERT_TRUE(SymFromName(P(), "DUP!Beta", r.rec()));
    EXPECT_EQ(r->ModBase, a.b());
    EXPECT_FALSE(SymFromAddr(P(), b.b() + 0x2000, nullptr, r.rec()));
    EXPECT_FALSE(SymUnloadModule(P(), b.b()));
    EXPECT_TRUE(SymUnloadModule(P(), a.b()));
    EXPECT_FALSE(SymFromName(P(), "DUP!Beta", r.rec()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    // After the clean-up nothing answers until the next start.
    ASSERT_EQ(SymLoadModule(P(), nullptr, nullptr, "DUP", a.b(), 0), a.b());
    EXPECT_TRUE(SymCleanup(P()));
    EXPECT_FALSE(SymFromName(P(), "DUP!Beta", r.rec()));
    EXPECT_FALSE(SymFromAddr(P(), a.b() + 0x2000, nullptr, r.rec()));
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "DUP", a.b(), 0), 0u);
    EXPECT_NE(GetLastError(), 0u);
    ASSERT_TRUE(SymInitialize(P(), nullptr, TRUE));
    EXPECT_FALSE(SymFromName(P(), "DUP!Beta", r.rec()));
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(SymEngineTest, OtherProcessesAreRefused) {
    HANDLE other = reinterpret_cast<HANDLE>(uintptr_t(0x1230));
    SymRecord r;
    EXPECT_FALSE(SymInitialize(other, nullptr, TRUE));
    EXPECT_EQ(SymLoadModule(other, nullptr, nullptr, "X", 0x10000, 0), 0u);
    EXPECT_FALSE(SymFromName(other, "X!Y", r.rec()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "X", 0, 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(SymEngineTest, MalformedImagesGiveOneRedLine) {
    SynthImage badHeader = SynthImage::Standard(true);
    badHeader.At<IMAGE_DOS_HEADER>(0).e_lfanew = 0x7FFFFFF0;
    View h(badHeader);
    SetLastError(0);
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "BADHDR", h.b(), 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].colour, clLogRed);
    EXPECT_NE(sink.lines[0].text.find(L"BADHDR"), std::wstring::npos);
    SymRecord r;
    EXPECT_FALSE(SymFromName(P(), "BADHDR!Alpha", r.rec()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    // A broken name table: registered with the exports that could be read.
    SynthImage badNames = SynthImage::Standard(false);
    badNames.Exp().AddressOfNames = 0xFFFFFF00;
    View n(badNames);
    sink.lines.clear();
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "BADNAMES", n.b(), 0), n.b());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].text.find(L"BADNAMES"), std::wstring::npos);
    EXPECT_FALSE(SymFromName(P(), "BADNAMES!Alpha", r.rec()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    ASSERT_TRUE(SymFromName(P(), "BADNAMES!Ordinal10", r.rec()));
    EXPECT_EQ(r->Address, n.b() + 0x2000);
    ASSERT_TRUE(SymFromAddr(P(), n.b() + 0x2044, nullptr, r.rec()));
    EXPECT_STREQ(r->Name, "Ordinal11");

    // A count far past the table: one red line, and the exports the loader
    // still finds.
    SynthImage badCount = SynthImage::Standard(true);
    badCount.Exp().NumberOfFunctions = 0x40000000;
    View c(badCount);
    sink.lines.clear();
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "BADCOUNT", c.b(), 0), c.b());
    EXPECT_EQ(sink.lines.size(), 1u);
    ASSERT_TRUE(SymFromAddr(P(), c.b() + 0x2000, nullptr, r.rec()));
    EXPECT_STREQ(r->Name, "Alpha");
    ASSERT_TRUE(SymFromName(P(), "BADCOUNT!Gamma", r.rec()));
    EXPECT_EQ(r->Address, c.b() + 0x20C0);

    // Memory that holds no image at all.
    auto* junk = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    std::memset(junk, 0xCC, 0x1000);
    sink.lines.clear();
    EXPECT_EQ(SymLoadModule(P(), nullptr, nullptr, "JUNK", reinterpret_cast<uintptr_t>(junk), 0), 0u);
    EXPECT_EQ(sink.lines.size(), 1u);
    VirtualFree(junk, 0, MEM_RELEASE);
}

// Committed private memory of this process: what the engine's tables cost.
uint64_t CommittedPrivateBytes() {
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (uintptr_t a = 0; VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof(mbi)) == sizeof(mbi);) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
        const uintptr_t next = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= a) break;
        a = next;
    }
    return total;
}

// An image of 664 KB whose 65536 slots are forwarders and whose 65536 names
// all point at one 4 KB string: once it cost hundreds of megabytes. The
// engine now holds little more than the image's own size.
TEST_F(SymEngineTest, AHostileImageCostsLittleMemory) {
    constexpr uint32_t kSlots = 0x10000, kFuncs = 0x3000, kNames = 0x43000, kOrds = 0x83000, kLong = 0xA3000;
    constexpr uint32_t kSize = 0xA5000;
    SynthImage s = SynthImage::Standard(sizeof(void*) == 8);
    s.img.resize(kSize);
    if (s.is64)
        s.At<IMAGE_OPTIONAL_HEADER64>(s.OptOff()).SizeOfImage = kSize;
    else
        s.At<IMAGE_OPTIONAL_HEADER32>(s.OptOff()).SizeOfImage = kSize;
    s.Dir(0) = {SynthImage::kExp, kSize - SynthImage::kExp};
    auto& ed = s.Exp();
    ed.NumberOfFunctions = kSlots;
    ed.NumberOfNames = kSlots;
    ed.AddressOfFunctions = kFuncs;
    ed.AddressOfNames = kNames;
    ed.AddressOfNameOrdinals = kOrds;
    std::memset(s.img.data() + kLong, 'N', 4095);
    for (uint32_t i = 0; i < kSlots; ++i) {
        s.At<DWORD>(kFuncs + i * 4) = kLong;
        s.At<DWORD>(kNames + i * 4) = kLong;
        s.At<WORD>(kOrds + i * 2) = WORD(i);
    }
    View v(s);
    const uint64_t before = CommittedPrivateBytes();
    ASSERT_EQ(SymLoadModule(P(), nullptr, nullptr, "HOSTILE", v.b(), 0), v.b());
    const uint64_t after = CommittedPrivateBytes();
    const uint64_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, uint64_t(16) << 20) << grown;
    EXPECT_EQ(sink.lines.size(), 1u);  // the budget is reported
    // Every slot still answers, as the loader's would.
    SymRecord r;
    for (uint32_t ord : {10u, 1000u, 65545u}) {
        ASSERT_TRUE(SymFromName(P(), ("HOSTILE!Ordinal" + std::to_string(ord)).c_str(), r.rec())) << ord;
        EXPECT_EQ(r->Address, v.b() + kLong);
        EXPECT_TRUE(r->Flags & SYMFLAG_FORWARDER);
    }
    EXPECT_TRUE(SymUnloadModule(P(), v.b()));
}

TEST_F(SymEngineTest, SizeOfImageBoundsTheImage) {
    SynthImage s = SynthImage::Standard(true);
    s.At<IMAGE_OPTIONAL_HEADER64>(s.OptOff()).SizeOfImage = 0x2050;
    View v(s);
    ASSERT_TRUE(SymLoadModule(P(), nullptr, nullptr, "SMALL", v.b(), 0));
    SymRecord r;
    EXPECT_TRUE(SymFromAddr(P(), v.b() + 0x204F, nullptr, r.rec()));
    EXPECT_FALSE(SymFromAddr(P(), v.b() + 0x2050, nullptr, r.rec()));
}

TEST_F(SymEngineTest, BareNamesFindTheOwnProcessModules) {
    HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
    SymRecord r;
    ASSERT_NE(k32, nullptr);
    ASSERT_TRUE(SymFromName(P(), "GetTickCount", r.rec()));
    // Whichever module answers, the address is the one the loader gives.
    const FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(uintptr_t(r->ModBase)), "GetTickCount");
    if (!(r->Flags & SYMFLAG_FORWARDER)) {
        EXPECT_EQ(r->Address, reinterpret_cast<uintptr_t>(p));
    }
    // Without the own modules only registered images answer.
    ASSERT_TRUE(SymInitialize(P(), nullptr, FALSE));
    EXPECT_FALSE(SymFromName(P(), "GetTickCount", r.rec()));
}

TEST_F(SymEngineTest, ConcurrentLookups) {
    View v(SynthImage::Standard(true));
    ASSERT_TRUE(SymLoadModule(P(), nullptr, nullptr, "CONC", v.b(), 0));
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            SymRecord r;
            for (int i = 0; i < 2000; ++i) {
                if (!SymFromAddr(GetCurrentProcess(), v.b() + 0x2000 + (i % 0x100), nullptr, r.rec())) ++bad;
                if (!SymFromName(GetCurrentProcess(), "conc!Gamma", r.rec()) || r->Address != v.b() + 0x20C0) ++bad;
                // Bare names refresh the cache of the own modules.
                if (i % 50 == 0 && !SymFromName(GetCurrentProcess(), "GetTickCount", r.rec())) ++bad;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
