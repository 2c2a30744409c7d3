// What a scan must report for the hooks the test targets plant in
// themselves, checked against each target's own report: the table hooks of
// target_tablehooks, the inline patches of target_inlinehooks and the armed
// debug registers of target_scantarget ("hwbp"), the hooks in the odd
// copies of target_inlinehooks ("odd"), 64-bit or 32-bit alike.
// Each check fails the running test (wrap in ASSERT_NO_FATAL_FAILURE).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace planted {

inline std::wstring Hex(uint64_t v, int digits) {
    wchar_t t[32];
    swprintf(t, 32, L"%0*llX", digits, (unsigned long long)v);
    return t;
}

// "0x" and the 16 or 8 digits of the target's width.
inline std::wstring Addr(const TProcess& p, uint64_t v) { return L"0x" + Hex(p.b64 ? v : uint32_t(v), p.b64 ? 16 : 8); }

inline std::vector<THook*> At(const TProcess& p, uint64_t va) {
    std::vector<THook*> r;
    for (int32_t i = 0; i < p.HookList->Count(); ++i)
        if (uint64_t(p.HookList->GetItem(i)->dwVAStart) == va) r.push_back(p.HookList->GetItem(i));
    return r;
}

// Import findings of the import name that lead to found ("=> [found]").
inline std::vector<THook*> ImportsTo(const TProcess& p, const std::wstring& name, uint64_t found) {
    std::vector<THook*> r;
    const std::wstring to = L"=> [" + Addr(p, found) + L"]", end = L"!" + name;
    for (int32_t i = 0; i < p.HookList->Count(); ++i) {
        THook* h = p.HookList->GetItem(i);
        if (h->sredInfo.find(to) != std::wstring::npos && h->sHookedObj.size() >= end.size() &&
            h->sHookedObj.compare(h->sHookedObj.size() - end.size(), end.size(), end) == 0)
            r.push_back(h);
    }
    return r;
}

// target_hostile: the one hook it planted ("int3" in patchfix, or its own
// import of Sleep led to "iat_found").
inline std::vector<THook*> HostileHook(const TProcess& p, const TTargetProcess& t) {
    return t.Get("int3").empty() ? ImportsTo(p, L"Sleep", t.U64("iat_found")) : At(p, t.U64("int3"));
}

inline std::wstring Findings(const TProcess& p) {
    std::wstring s;
    for (int32_t i = 0; i < p.HookList->Count(); ++i) {
        const THook* h = p.HookList->GetItem(i);
        s += std::to_wstring(h->_Type) + L" " + Hex(uint64_t(h->dwVAStart), 16) + L" " + h->sPatchType + L" [" +
             std::to_wstring(h->dwSize) + L"] " + h->sHookedObj + L" | " + h->sredInfo + L" | " + h->sOrgInstr +
             L" | " + h->sNewInstr + L"\n";
    }
    return s;
}

inline int32_t CountOfKinds(const TProcess& p, std::initializer_list<THookType> kinds) {
    int32_t n = 0;
    for (int32_t i = 0; i < p.HookList->Count(); ++i)
        n += std::find(kinds.begin(), kinds.end(), p.HookList->GetItem(i)->_Type) != kinds.end();
    return n;
}

// target_tablehooks: five changed slots, each one finding of its kind; the
// untouched ordinal import, the intact forwarder and the forwarder led to its
// own end give none. Other findings of these kinds are counted by the caller.
inline void ExpectTableHooks(const TProcess& p, const TTargetProcess& t) {
    auto mod = [&](const char* key) { return p.ModList->GetModuleByBaseAddress(int64_t(t.U64(key))); };
    const TModule *fix = mod("fix"), *ord = mod("ord"), *k32 = mod("k32");
    ASSERT_TRUE(fix && ord && k32);
    const std::wstring pid = L"[" + std::to_wstring(p.PID) + L"] " + p.Name;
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
        const uint64_t va = c.isExport ? t.U64(c.key + "_slot") : t.U64(c.key + "_expected");
        const uint64_t expected = c.isExport ? fix->ModuleBase + t.U64(c.key + "_rva") : t.U64(c.key + "_expected");
        const std::vector<THook*> found = At(p, va);
        ASSERT_EQ(found.size(), 1u) << Findings(p);
        const THook* h = found[0];
        EXPECT_EQ(h->_Type, c.type);
        EXPECT_EQ(h->OwnerModule, fix);
        EXPECT_EQ(h->dwSize, 4u);
        EXPECT_EQ(uint64_t(h->Original), c.isExport ? t.U64(c.key + "_rva") : expected);
        EXPECT_EQ(h->sHookedObj, c.hooked);
        EXPECT_EQ(h->sredInfo, Addr(p, expected) + L" => [" + Addr(p, t.U64(c.key + "_found")) + L"] :: " + c.sym);
    }
    EXPECT_TRUE(At(p, t.U64("iat_ord_intact_expected")).empty());
    EXPECT_TRUE(At(p, t.U64("fwd_intact_slot")).empty());
    EXPECT_TRUE(At(p, t.U64("fwd_redirect_slot")).empty());
    EXPECT_EQ(t.U64("fwd_redirect_found"), t.U64("fwd_redirect_target"));
}

// target_inlinehooks "basic": the seven patches it plants in its fixture DLL,
// each with its kind, size, target and texts; the moved DLL gives nothing.
// Only findings inside the fixture DLL are looked at.
inline void ExpectInlineHooks(const TProcess& p, const TTargetProcess& t) {
    auto U = [&](const char* key) { return t.U64(key); };
    const bool b64 = p.b64;
    const std::wstring fix = b64 ? L"patchfix64.dll" : L"patchfix32.dll";
    const std::wstring obj = L"[" + std::to_wstring(p.PID) + L"] " + p.Name + L"->" + fix + L"!";
    const uint64_t hook = U("hook");
    const std::wstring toHook = L" :: " + fix + L"!pf_hook";
    auto code = [&](uint64_t v) { return Hex(v, b64 ? 16 : 8) + L"h"; };
    // An operand number: a leading zero when it starts with a letter.
    auto masm = [](uint64_t v) {
        std::wstring s = Hex(v, 1);
        return (s[0] >= L'A' ? L"0" : L"") + s + L"h";
    };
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
         Addr(p, U("detour")) + L" => [" + Addr(p, hook) + L"]" + toHook, L"mov eax, 5A5A5A5Ah", L"jmp " + code(hook),
         obj + L"pf_detour"},
        {"int 3", U("int3"), htMemory, L"Inline - INT 3 ", 1, 0, L"[" + Addr(p, U("int3")) + L"]",
         L"mov eax, 5A5A5A5Ah", L"int3", obj + L"pf_int3"},
        {"push ret", U("pushret"), htMemory, L"Inline - PushRet [6 Bytes]", 6, 0x1234,
         Addr(p, U("pushret")) + L" => [" + Addr(p, 0x1234) + L"] :: 0x00001234", L"mov eax, 5A5A5A5Ah",
         L"push 1234h", obj + L"pf_pushret"},
        {"call", U("call"), htMemory, L"Inline - Relative [5 Bytes]", 5, hook,
         Addr(p, U("call")) + L" => [" + Addr(p, hook) + L"]" + toHook, L"call " + code(U("callee")),
         L"call " + code(hook), obj + L"pf_call_insn"},
        {"absolute detour", U("abs"), htMemory,
         b64 ? L"Inline - Relative + MORE [14 Bytes]" : L"Inline - Relative + MORE [10 Bytes]", b64 ? 14u : 10u, hook,
         Addr(p, U("abs")) + L" => [" + Addr(p, hook) + L"]" + toHook, L"mov eax, 5A5A5A5Ah",
         b64 ? L"jmp qword ptr [rip]" : L"jmp dword ptr [" + masm(U("abs") + 6) + L"]", obj + L"pf_abs"},
        // A 64-bit target keeps the byte lists of a change that is no branch.
        {"custom", U("custom"), htMemory, L"Custom Patch [2 Bytes]", 5, 0, L"[" + Addr(p, U("custom")) + L"]",
         b64 ? L"44 33 " : L"mov eax, 11223344h", b64 ? L"55 66 " : L"mov eax, 11226655h", obj + L"pf_custom"},
        {"relocation", U("reloc"), htRelocIntermodular, L"", uint32_t(U("reloc_runlen")), U("reloc_mem"),
         Addr(p, U("reloc_file")) + L" => [" + Addr(p, U("reloc_mem")) + L"] :: ", L"", L"", obj + L"pf_slot"},
    };
    const TModule* fixMod = p.ModList->GetModuleByBaseAddress(int64_t(U("patchfix")));
    ASSERT_NE(fixMod, nullptr);
    std::map<uint64_t, const THook*> found;
    for (int32_t i = 0; i < p.HookList->Count(); ++i) {
        const THook* h = p.HookList->GetItem(i);
        const uint64_t a = uint64_t(h->dwVAStart);
        if (a - U("patchfix") < uint64_t(fixMod->ModuleSize)) found[a] = h;
    }
    ASSERT_EQ(found.size(), want.size()) << Findings(p);
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(found.count(w.at)) << Findings(p);
        const THook& h = *found[w.at];
        EXPECT_EQ(h._Type, w.type);
        EXPECT_EQ(h.sPatchType, w.kind);
        EXPECT_EQ(h.dwSize, w.size);
        EXPECT_EQ(uint64_t(h.dwVAEnd), w.target);
        if (w.type == htMemory) {
            EXPECT_EQ(h.sredInfo, w.red);
        } else {
            EXPECT_EQ(h.sredInfo.substr(0, w.red.size()), w.red);
            EXPECT_NE(h.sredInfo.find(Widen(t.Get("reloc_name"))), std::wstring::npos) << h.sredInfo;
            EXPECT_EQ(uint64_t(h.Original), U("reloc_file"));
        }
        EXPECT_EQ(h.sOrgInstr, w.org);
        EXPECT_EQ(h.sNewInstr, w.now);
        EXPECT_EQ(h.sHookedObj, w.object);
        EXPECT_EQ(h.OwnerModule, nullptr);
    }
    EXPECT_NE(p.ModList->GetModuleByBaseAddress(int64_t(U("relocfix"))), nullptr);
    EXPECT_NE(U("relocfix"), U("relocfix_preferred"));
}

// target_inlinehooks "odd": headers the system loader reads its own way. A
// code section of VirtualSize 0 is laid out over its raw data, and an
// export count far past the table still resolves every export; the hook
// planted in each copy is found.
inline void ExpectOddHeaderHooks(const TProcess& p, const TTargetProcess& t) {
    auto U = [&](const char* key) { return t.U64(key); };
    const TModule* many = p.ModList->GetModuleByBaseAddress(int64_t(U("manyfn")));
    ASSERT_TRUE(p.ModList->GetModuleByBaseAddress(int64_t(U("vsize0"))) && many) << Findings(p);
    const std::vector<THook*> code = At(p, U("vsize0_detour"));
    ASSERT_EQ(code.size(), 1u) << Findings(p);
    EXPECT_EQ(code[0]->_Type, htMemory);
    EXPECT_EQ(code[0]->sPatchType, L"Inline - Detour [5 Bytes]");
    EXPECT_EQ(uint64_t(code[0]->dwVAEnd), U("vsize0_detour_target"));

    const std::vector<THook*> table = At(p, U("manyfn_slot"));
    ASSERT_EQ(table.size(), 1u) << Findings(p);
    EXPECT_EQ(table[0]->_Type, htEATLocal);
    EXPECT_EQ(uint64_t(table[0]->Original), U("manyfn_rva"));
    const std::wstring red = Addr(p, uint64_t(many->ModuleBase) + U("manyfn_rva")) + L" => [" +
                             Addr(p, uint64_t(many->ModuleBase) + U("manyfn_found_rva")) + L"] :: ";
    EXPECT_EQ(table[0]->sredInfo.substr(0, red.size()), red);
    EXPECT_NE(table[0]->sredInfo.find(L"pf_callee"), std::wstring::npos) << table[0]->sredInfo;
}

// target_scantarget "hwbp": one finding per enabled register, in ascending
// thread-id order, none from the thread whose Dr7 is 0.
inline void ExpectBreakpoints(const TProcess& p, const TTargetProcess& t) {
    const int digits = p.b64 ? 16 : 8;
    const TModule* exe = p.ModList->GetItem(0);
    auto sym = [&](uint64_t a) -> std::wstring {
        if (uint64_t(a - exe->ModuleBase) < uint64_t(exe->ModuleSize))
            return exe->ModuleName + L"+0x" + Hex(a - exe->ModuleBase, 1);
        return L"0x" + Hex(a, digits);
    };
    struct Want {
        std::string thread;
        int reg;
        std::wstring kind;
    };
    const std::vector<Want> want = {
        {"all", 0, L"HW Breakpoint - OnExecution"},  {"all", 1, L"HW Breakpoint - Data OnWrite"},
        {"all", 2, L"HW Breakpoint - Data OnAccess"}, {"all", 3, L"HW Breakpoint - OnExecution"},
        {"dr3", 3, L"HW Breakpoint - OnExecution"},  {"twin", 0, L"HW Breakpoint - OnExecution"},
        {"susp", 0, L"HW Breakpoint - Data OnWrite"},
    };
    std::vector<const Want*> ordered;
    for (const auto& w : want) ordered.push_back(&w);
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Want* a, const Want* b) {
        return t.U64(a->thread + "_tid") < t.U64(b->thread + "_tid");
    });
    std::vector<const THook*> found;
    for (int32_t i = 0; i < p.HookList->Count(); ++i)
        if (p.HookList->GetItem(i)->_Type == htHWBP) found.push_back(p.HookList->GetItem(i));
    ASSERT_EQ(found.size(), want.size()) << Findings(p);
    for (size_t i = 0; i < ordered.size(); ++i) {
        const Want& w = *ordered[i];
        const THook* h = found[i];
        const uint64_t tid = t.U64(w.thread + "_tid");
        const uint64_t addr = t.U64(w.thread + "_dr" + std::to_string(w.reg));
        SCOPED_TRACE(w.thread + " Dr" + std::to_string(w.reg));
        EXPECT_EQ(h->OwnerProcess, &p);
        EXPECT_EQ(h->OwnerModule, nullptr);
        EXPECT_EQ(h->dwVAStart, 2 * w.reg + 1);
        EXPECT_EQ(h->dwSize, uint32_t(tid));
        EXPECT_EQ(uint64_t(h->dwOrgSize), t.U64(w.thread + "_dr7"));
        EXPECT_EQ(uint64_t(h->dwVAEnd), addr);
        EXPECT_EQ(h->sredInfo, L"Dr" + std::to_wstring(w.reg) + L" = 0x" + Hex(addr, digits));
        EXPECT_EQ(h->sOrgInstr, w.kind);
        EXPECT_EQ(h->sHookedObj,
                  L"[" + std::to_wstring(p.PID) + L"]" + p.Name + L"->THREAD[" + std::to_wstring(tid) + L"]->" + sym(addr));
    }
    for (const THook* h : found) EXPECT_NE(h->dwSize, uint32_t(t.U64("off_tid")));
}

}  // namespace planted
