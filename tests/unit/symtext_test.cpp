// Symbol texts of a module with its local image registered: an address is
// named only from that module's own image, never from a view that happens to
// lie next to it.
#include <gtest/gtest.h>

#include <string>

#include "SymTestSupport.h"
#include "SynthImage.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// The target lists the module larger than its file image (an unlinked image
// grown over its regions): addresses past the local image have no symbol of
// their own, even when another registered view follows the local image.
TEST_F(SymSessionTest, AnAddressPastTheLocalImageIsNotNamedFromTheNextView) {
    const bool x64 = sizeof(void*) == 8;
    const uint32_t size = SynthImage::kSize;
    auto* mem = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(mem, nullptr);
    std::memcpy(mem, SynthImage::Standard(x64).img.data(), size);
    std::memcpy(mem + size, SynthImage::Standard(x64).img.data(), size);
    const DWORD64 a = reinterpret_cast<uintptr_t>(mem), b = a + size;
    ASSERT_EQ(kvsym::SymLoadModule(GetCurrentProcess(), nullptr, nullptr, "A_X86", a, 0), a);
    ASSERT_EQ(kvsym::SymLoadModule(GetCurrentProcess(), nullptr, nullptr, "B_X86", b, 0), b);

    TProcess p;
    p.PID = 1234;
    p.Name = L"app.exe";
    TModule* m = new TModule;
    m->OwnerProcess = &p;
    m->ModuleName = L"a.dll";
    m->ModuleBase = 0x10000000;
    m->ModuleSize = 3 * size;
    m->pDisc = mem;
    p.ModList->Add(m);

    struct Case {
        int64_t offset;
        bool bToggle;
        const char* want;
    } cases[] = {
        {0x2010, false, "a.dll!Alpha"},
        {0x20C4, true, "a.dll!Gamma"},
        {size + 0x2010, false, "a.dll+0x5010"},          // B's Alpha lies there locally
        {size + 0x2010, true, "a.dll [0x10005010]"},
        {2 * size + 0x10, false, "a.dll+0x6010"},         // past both views
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(p.GetSymbolForAddress(m->ModuleBase + c.offset, true, c.bToggle, false), c.want);
        EXPECT_EQ(p.GetSymbolForAddressInternal(int64_t(a) + c.offset, m->ModuleBase + c.offset, true, c.bToggle,
                                                false),
                  c.want);
        EXPECT_EQ(m->GetSymbolForVA(int64_t(a) + c.offset, c.bToggle, false), c.want);
    }
    kvsym::TSymbolInfo* rec = m->GetSSymbolForVA(int64_t(a) + 0x2010);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->Name, "Alpha");
    EXPECT_EQ(rec->ModBase, a);
    FreeSymbolRecord(rec);
    EXPECT_EQ(m->GetSSymbolForVA(int64_t(b) + 0x2010), nullptr);
    // Without a local image nothing is named, whatever lies at the address.
    m->pDisc = nullptr;
    EXPECT_EQ(m->GetSSymbolForVA(int64_t(a) + 0x2010), nullptr);
    EXPECT_EQ(m->GetSymbolForVAInternal(int64_t(a) + 0x2010, m->ModuleBase + 0x2010, false, false), "a.dll+0x2010");
    VirtualFree(mem, 0, MEM_RELEASE);
}

}  // namespace
