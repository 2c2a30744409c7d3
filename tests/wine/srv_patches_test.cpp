// Inline patches and relocation hooks in live 64-bit targets, scanned through
// the real driver and server: every kind the target plants in its fixture
// DLL, found with its kind, size and texts; a moved DLL and a clean target
// with many system DLLs give nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uPatches.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

std::wstring Hex(uint64_t v, int digits) {
    wchar_t t[32];
    swprintf(t, 32, L"%0*llX", digits, (unsigned long long)v);
    return t;
}
std::wstring H16(uint64_t v) { return Hex(v, 16); }

int gQuestions = 0;
int CountQuestion(const std::wstring&, const std::wstring&, UINT) {
    ++gQuestions;
    return IDYES;
}

bool IsPatchKind(THookType t) { return t == htMemory || t == htRelocLocal || t == htRelocIntermodular; }

class PatchScan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit);
        g_FindPatches = true;
        g_FindRelocHooks = true;
        g_iPatchLen = 20;
        gQuestions = 0;
        SetPackedQuestion(CountQuestion);
        KillRunningServer();
        ASSERT_TRUE(StartServer()) << log.Dump();
    }
    void TearDown() override {
        SetPackedQuestion(nullptr);
        g_iPatchLen = 20;
        g_ProcList->Clear();
        StopServer();
        target.Stop();
    }

    void Start(const std::wstring& mode, const std::wstring& name = L"inlinehooks") {
        // A 32-bit process start is emulated here and takes over a minute.
        ASSERT_TRUE(target.Start(name, mode, 400000)) << target.Output();
        ASSERT_TRUE(g_ProcList->GetProcesses());
        proc = g_ProcList->GetProcessByPID(target.Pid());
        ASSERT_NE(proc, nullptr);
        ASSERT_EQ(proc->b64, name == L"inlinehooks");
        ScanModules(*proc);
        ASSERT_GT(proc->ModList->Count(), 0);
    }

    // Patch and relocation findings by address (within [from, to) when
    // given).
    std::map<uint64_t, THook*> Found(uint64_t from = 0, uint64_t to = UINT64_MAX) {
        std::map<uint64_t, THook*> r;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i) {
            THook* h = proc->HookList->GetItem(i);
            const uint64_t a = uint64_t(h->dwVAStart);
            if (IsPatchKind(h->_Type) && a >= from && a < to) r[a] = h;
        }
        return r;
    }

    std::wstring Dump() {
        std::wstring s;
        for (int32_t i = 0; i < proc->HookList->Count(); ++i) {
            THook* h = proc->HookList->GetItem(i);
            s += std::to_wstring(h->_Type) + L" " + H16(uint64_t(h->dwVAStart)) + L" " + h->sPatchType + L" [" +
                 std::to_wstring(h->dwSize) + L"] " + h->sHookedObj + L" | " + h->sredInfo + L" | " + h->sOrgInstr +
                 L" | " + h->sNewInstr + L"\n";
        }
        return s + log.Dump();
    }

    uint64_t U(const char* key) { return target.U64(key); }

    TLogCapture log;
    TTargetProcess target;
    TProcess* proc = nullptr;
};

TEST_F(PatchScan, EveryPlantedKindIsFoundWithItsKindSizeAndTexts) {
    ASSERT_NO_FATAL_FAILURE(Start(L"basic"));
    ScanHooks(*proc, true, false, false);

    const std::wstring fix = L"patchfix64.dll";
    const std::wstring obj = L"[" + std::to_wstring(target.Pid()) + L"] target_inlinehooks.exe->" + fix + L"!";
    const uint64_t hook = U("hook");
    const std::wstring toHook = L" :: " + fix + L"!pf_hook";
    struct Want {
        const char* name;
        uint64_t at;
        THookType type;
        std::wstring kind;
        uint32_t size;
        uint64_t target;
        std::wstring red;       // sredInfo
        std::wstring org, now;  // sOrgInstr, sNewInstr
        std::wstring object;    // sHookedObj
    };
    const std::vector<Want> want = {
        {"detour", U("detour"), htMemory, L"Inline - Detour [5 Bytes]", 5, hook,
         L"0x" + H16(U("detour")) + L" => [0x" + H16(hook) + L"]" + toHook, L"mov eax, 5A5A5A5Ah",
         L"jmp " + H16(hook) + L"h", obj + L"pf_detour"},
        {"int 3", U("int3"), htMemory, L"Inline - INT 3 ", 1, 0, L"[0x" + H16(U("int3")) + L"]",
         L"mov eax, 5A5A5A5Ah", L"int3", obj + L"pf_int3"},
        {"push ret", U("pushret"), htMemory, L"Inline - PushRet [6 Bytes]", 6, 0x1234,
         L"0x" + H16(U("pushret")) + L" => [0x0000000000001234] :: 0x00001234", L"mov eax, 5A5A5A5Ah",
         L"push 1234h", obj + L"pf_pushret"},
        {"call", U("call"), htMemory, L"Inline - Relative [5 Bytes]", 5, hook,
         L"0x" + H16(U("call")) + L" => [0x" + H16(hook) + L"]" + toHook, L"call " + H16(U("callee")) + L"h",
         L"call " + H16(hook) + L"h", obj + L"pf_call_insn"},
        {"absolute detour", U("abs"), htMemory, L"Inline - Relative + MORE [14 Bytes]", 14, hook,
         L"0x" + H16(U("abs")) + L" => [0x" + H16(hook) + L"]" + toHook, L"mov eax, 5A5A5A5Ah",
         L"jmp qword ptr [rip]", obj + L"pf_abs"},
        {"custom", U("custom"), htMemory, L"Custom Patch [2 Bytes]", 5, 0, L"[0x" + H16(U("custom")) + L"]",
         L"44 33 ", L"55 66 ", obj + L"pf_custom"},
        {"relocation", U("reloc"), htRelocIntermodular, L"", uint32_t(U("reloc_runlen")), U("reloc_mem"),
         L"0x" + H16(U("reloc_file")) + L" => [0x" + H16(U("reloc_mem")) + L"] :: ", L"", L"", obj + L"pf_slot"},
    };
    auto found = Found();
    ASSERT_EQ(found.size(), want.size()) << Dump();
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(found.count(w.at)) << Dump();
        const THook& h = *found[w.at];
        EXPECT_EQ(h._Type, w.type);
        EXPECT_EQ(h.sPatchType, w.kind);
        EXPECT_EQ(h.dwSize, w.size);
        EXPECT_EQ(uint64_t(h.dwVAEnd), w.target);
        if (w.type == htMemory) {
            EXPECT_EQ(h.sredInfo, w.red);
        } else {
            EXPECT_EQ(h.sredInfo.substr(0, w.red.size()), w.red);
            EXPECT_NE(h.sredInfo.find(Widen(target.Get("reloc_name"))), std::wstring::npos) << h.sredInfo;
            EXPECT_EQ(uint64_t(h.Original), U("reloc_file"));
        }
        EXPECT_EQ(h.sOrgInstr, w.org);
        EXPECT_EQ(h.sNewInstr, w.now);
        EXPECT_EQ(h.sHookedObj, w.object);
        EXPECT_EQ(h.OwnerModule, nullptr);
    }

    // The moved DLL was rebased and compared without a finding.
    const TModule* moved = proc->ModList->GetModuleByBaseAddress(int64_t(U("relocfix")));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(U("relocfix"), U("relocfix_preferred"));
    EXPECT_EQ(gQuestions, 0);
    EXPECT_EQ(log.Count(L"[uPatches]"), 0u) << log.Dump();
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
}

// The 32-bit build of the target, read directly (no server), with 8-digit
// texts, instruction texts for every kind and 4-byte slots. Only the fixture
// DLL is checked: a 64-bit scanner gets no loader list of a 32-bit process
// here, only its mappings, among them the 64-bit half of the WOW64 system.
TEST_F(PatchScan, EveryPlantedKindInA32BitTarget) {
    ASSERT_NO_FATAL_FAILURE(Start(L"basic", L"inlinehooks32"));
    ScanHooks(*proc, true, false, false);

    auto h8 = [](uint64_t v) { return Hex(v, 8); };
    // A number of an operand: a leading zero when it starts with a letter.
    auto masm = [](uint64_t v) {
        std::wstring t = Hex(v, 1);
        return (t[0] >= L'A' ? L"0" : L"") + t + L"h";
    };
    const std::wstring fix = L"patchfix32.dll";
    const std::wstring obj = L"[" + std::to_wstring(target.Pid()) + L"] target_inlinehooks32.exe->" + fix + L"!";
    const uint64_t hook = U("hook");
    const std::wstring toHook = L" :: " + fix + L"!pf_hook";
    struct Want {
        const char* name;
        uint64_t at;
        THookType type;
        std::wstring kind;
        uint32_t size;
        uint64_t target;
        std::wstring red, org, now, object;
    };
    const std::vector<Want> want = {
        {"detour", U("detour"), htMemory, L"Inline - Detour [5 Bytes]", 5, hook,
         L"0x" + h8(U("detour")) + L" => [0x" + h8(hook) + L"]" + toHook, L"mov eax, 5A5A5A5Ah", L"jmp " + h8(hook) + L"h",
         obj + L"pf_detour"},
        {"int 3", U("int3"), htMemory, L"Inline - INT 3 ", 1, 0, L"[0x" + h8(U("int3")) + L"]", L"mov eax, 5A5A5A5Ah",
         L"int3", obj + L"pf_int3"},
        {"push ret", U("pushret"), htMemory, L"Inline - PushRet [6 Bytes]", 6, 0x1234,
         L"0x" + h8(U("pushret")) + L" => [0x00001234] :: 0x00001234", L"mov eax, 5A5A5A5Ah", L"push 1234h",
         obj + L"pf_pushret"},
        {"call", U("call"), htMemory, L"Inline - Relative [5 Bytes]", 5, hook,
         L"0x" + h8(U("call")) + L" => [0x" + h8(hook) + L"]" + toHook, L"call " + h8(U("callee")) + L"h",
         L"call " + h8(hook) + L"h", obj + L"pf_call_insn"},
        {"absolute detour", U("abs"), htMemory, L"Inline - Relative + MORE [10 Bytes]", 10, hook,
         L"0x" + h8(U("abs")) + L" => [0x" + h8(hook) + L"]" + toHook, L"mov eax, 5A5A5A5Ah",
         L"jmp dword ptr [" + masm(U("abs") + 6) + L"]", obj + L"pf_abs"},
        {"custom", U("custom"), htMemory, L"Custom Patch [2 Bytes]", 5, 0, L"[0x" + h8(U("custom")) + L"]",
         L"mov eax, 11223344h", L"mov eax, 11226655h", obj + L"pf_custom"},
        {"relocation", U("reloc"), htRelocIntermodular, L"", uint32_t(U("reloc_runlen")), U("reloc_mem"),
         L"0x" + h8(U("reloc_file")) + L" => [0x" + h8(U("reloc_mem")) + L"] :: ", L"", L"", obj + L"pf_slot"},
    };
    const TModule* fixMod = proc->ModList->GetModuleByBaseAddress(int64_t(U("patchfix")));
    ASSERT_NE(fixMod, nullptr);
    auto found = Found(U("patchfix"), U("patchfix") + uint64_t(fixMod->ModuleSize));
    ASSERT_EQ(found.size(), want.size()) << Dump();
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(found.count(w.at)) << Dump();
        const THook& h = *found[w.at];
        EXPECT_EQ(h._Type, w.type);
        EXPECT_EQ(h.sPatchType, w.kind);
        EXPECT_EQ(h.dwSize, w.size);
        EXPECT_EQ(uint64_t(h.dwVAEnd), w.target);
        if (w.type == htMemory) {
            EXPECT_EQ(h.sredInfo, w.red);
        } else {
            EXPECT_EQ(h.sredInfo.substr(0, w.red.size()), w.red);
            EXPECT_NE(h.sredInfo.find(Widen(target.Get("reloc_name"))), std::wstring::npos) << h.sredInfo;
        }
        EXPECT_EQ(h.sOrgInstr, w.org);
        EXPECT_EQ(h.sNewInstr, w.now);
        EXPECT_EQ(h.sHookedObj, w.object);
    }
    EXPECT_NE(proc->ModList->GetModuleByBaseAddress(int64_t(U("relocfix"))), nullptr);
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
}

TEST_F(PatchScan, ALongerPatchThanThePatchLengthIsLeftOut) {
    ASSERT_NO_FATAL_FAILURE(Start(L"basic"));
    g_iPatchLen = 13;
    ScanHooks(*proc, true, false, false);
    auto found = Found();
    EXPECT_EQ(found.size(), 6u) << Dump();
    EXPECT_FALSE(found.count(U("abs"))) << Dump();
    EXPECT_TRUE(found.count(U("detour"))) << Dump();
}

TEST_F(PatchScan, ACleanTargetWithManySystemDllsGivesNoPatchFindings) {
    ASSERT_NO_FATAL_FAILURE(Start(L"clean"));
    ASSERT_GE(U("modcount"), 100u) << target.Output();
    ASSERT_GE(proc->ModList->Count(), 100);
    ScanHooks(*proc, true, false, false);
    EXPECT_TRUE(Found().empty()) << Dump();
    EXPECT_EQ(log.Count(L"[uPatchScanner]"), 0u) << log.Dump();
}

}  // namespace
