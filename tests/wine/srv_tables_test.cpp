// Export- and import-table hooks of a live 64-bit target, found through the
// real scan driver and the real server: each slot the target changed gives
// one finding of its kind with its exact texts; the forwarders and slots it
// left alone (or led exactly where they lead anyway) give none.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "ChildProcess.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "SrvTestSupport.h"
#include "TargetSupport.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

std::wstring Hex16(uint64_t v) {
    wchar_t t[40];
    swprintf(t, 40, L"0x%016llX", (unsigned long long)v);
    return t;
}

class TablesTarget : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GetVersions());
        ASSERT_TRUE(g_b64Bit);
        KillRunningServer();
        ASSERT_TRUE(target.Start(L"tablehooks", L"")) << target.Output();
        ASSERT_TRUE(StartServer()) << log.Dump();
        proc.PID = target.Pid();
        proc.Path = Widen(target.Get("exe"));
        proc.Name = ExtractFilePart(proc.Path);
        proc.b64 = true;
        proc.bAccess = true;
        ASSERT_GT(ScanModules(proc), 0) << log.Dump();
        fix = Mod("fix");
        ord = Mod("ord");
        k32 = Mod("k32");
        ASSERT_TRUE(fix && ord && k32);
        ScanHooks(proc, false, true, false);
        pid = L"[" + std::to_wstring(proc.PID) + L"] " + proc.Name;
    }
    void TearDown() override {
        StopServer();
        target.Stop();
    }

    TModule* Mod(const char* key) { return proc.ModList->GetModuleByBaseAddress(int64_t(target.U64(key))); }
    uint64_t U(const std::string& key) { return target.U64(key); }

    // The findings at an address.
    std::vector<THook*> At(uint64_t va) {
        std::vector<THook*> r;
        for (int32_t i = 0; i < proc.HookList->Count(); ++i)
            if (uint64_t(proc.HookList->GetItem(i)->dwVAStart) == va) r.push_back(proc.HookList->GetItem(i));
        return r;
    }

    std::wstring AllFindings() {
        std::wstring s;
        for (int32_t i = 0; i < proc.HookList->Count(); ++i) {
            THook* h = proc.HookList->GetItem(i);
            s += std::to_wstring(h->_Type) + L" " + h->sHookedObj + L" | " + h->sredInfo + L"\n";
        }
        return s;
    }

    TLogCapture log;
    TTargetProcess target;
    TProcess proc;
    TModule *fix = nullptr, *ord = nullptr, *k32 = nullptr;
    std::wstring pid;
};

TEST_F(TablesTarget, EachChangedSlotIsFoundWithItsKindAndTexts) {
    struct Case {
        std::string key;
        bool isExport;
        THookType type;
        std::wstring hooked;
        std::wstring sym;  // symbol text of the found address
    } cases[] = {
        {"eat_local", true, htEATLocal, pid + L"->" + fix->ModuleName + L"!TfAlpha", fix->ModuleName + L"!TfBeta"},
        {"eat_inter", true, htEATIntermodular, pid + L"->" + fix->ModuleName + L"!TfGamma",
         k32->ModuleName + L"!GetActiveProcessorCount"},
        {"iat_local", false, htIATLocal,
         pid + L"!" + fix->ModuleName + L"->IMPORTS(" + k32->ModuleName + L")!GetComputerNameA",
         k32->ModuleName + L"!GetAtomNameA"},
        {"iat_inter", false, htIATIntermodular,
         pid + L"!" + fix->ModuleName + L"->IMPORTS(" + k32->ModuleName + L")!GetProcessAffinityMask",
         ord->ModuleName + L"!TordNamed"},
        {"iat_ord", false, htIATLocal, pid + L"->" + ord->ModuleName + L"!Ordinal7", ord->ModuleName + L"!TordOther"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const uint64_t va = c.isExport ? U(c.key + "_slot") : U(c.key + "_expected");
        const uint64_t expected = c.isExport ? fix->ModuleBase + U(c.key + "_rva") : U(c.key + "_expected");
        const std::vector<THook*> found = At(va);
        ASSERT_EQ(found.size(), 1u) << AllFindings();
        THook* h = found[0];
        EXPECT_EQ(h->_Type, c.type);
        EXPECT_EQ(h->OwnerModule, fix);
        EXPECT_EQ(h->dwSize, 4u);
        EXPECT_EQ(uint64_t(h->Original), c.isExport ? U(c.key + "_rva") : expected);
        EXPECT_EQ(h->sHookedObj, c.hooked);
        EXPECT_EQ(h->sredInfo, Hex16(expected) + L" => [" + Hex16(U(c.key + "_found")) + L"] :: " + c.sym);
    }
    // Nothing else anywhere in the process: the untouched ordinal import,
    // the intact forwarder, the forwarder led to its own end, and every slot
    // of every other module are in order.
    EXPECT_TRUE(At(U("iat_ord_intact_expected")).empty());
    EXPECT_TRUE(At(U("fwd_intact_slot")).empty());
    EXPECT_TRUE(At(U("fwd_redirect_slot")).empty());
    EXPECT_EQ(U("fwd_redirect_found"), U("fwd_redirect_target"));
    EXPECT_EQ(proc.HookList->Count(), 5) << AllFindings();
    size_t red = 0;
    for (const auto& l : log.Lines()) red += l.colour == clLogRed;
    EXPECT_EQ(red, 0u) << log.Dump();
}

}  // namespace
