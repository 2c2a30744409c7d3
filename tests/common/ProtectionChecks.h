// Reads of a target that changes its own page protections meanwhile
// (target_protflip, 64-bit or 32-bit): scans of the whole process and reads
// of the two pages it watches, then its own account of what happened to
// them. Fails the running test (wrap in ASSERT_NO_FATAL_FAILURE).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "ChildProcess.h"
#include "HookScan.h"
#include "TargetSupport.h"
#include "Varnholde.h"
#include "uTHookList.h"
#include "uTProcList.h"

namespace protflip {

// The page at addr as the scan reads it: through the server for a 64-bit
// target, directly for a 32-bit one. Empty when nothing came.
inline std::string ReadPage(TProcess& p, uint64_t addr) {
    const uint32_t size = 0x1000;
    void* buf = nullptr;
    if (p.b64)
        QueryMemoryRead(p.PID, int64_t(addr), size, buf, nullptr);
    else
        buf = p.Read(addr, size);
    if (!buf) return {};
    std::string s(static_cast<const char*>(buf), size);
    VirtualFree(buf, 0, MEM_RELEASE);
    return s;
}

// p is the listed target (its modules scanned). The target keeps running
// through every scan, no protection it set was changed under it, the
// guarded page reads as it holds and keeps its guard untripped, and the
// scans find nothing (the flips write each byte's own value).
inline void ExpectProtectionsKept(TTargetProcess& target, TProcess& p, int scans) {
    const uint64_t flip = target.U64("flip_page"), guard = target.U64("guard_page");
    ASSERT_NE(flip, 0u);
    ASSERT_NE(guard, 0u);
    for (int i = 0; i < scans; ++i) {
        SCOPED_TRACE(i);
        ScanHooks(p);
        EXPECT_EQ(p.HookList->Count(), 0);
        ASSERT_EQ(WaitForSingleObject(target.Process(), 0), DWORD(WAIT_TIMEOUT)) << "the target ended";
        // Reads of the flipping page itself, between the scans.
        for (int r = 0; r < 50; ++r) ASSERT_EQ(ReadPage(p, flip).size(), 0x1000u);
        const std::string g = ReadPage(p, guard);
        ASSERT_EQ(g.size(), 0x1000u);
        for (size_t k = 0; k < g.size(); ++k) ASSERT_EQ(uint8_t(g[k]), targetsupport::ModelByte(k)) << k;
    }
    ASSERT_TRUE(target.Tell("stop", "stopped=", 60000)) << target.Output();
    EXPECT_GT(target.U64("flips"), 0u);
    EXPECT_EQ(target.U64("foreign"), 0u) << "protections changed under the target";
    EXPECT_EQ(target.U64("flip_now"), target.U64("last"));
    EXPECT_NE(target.U64("guard_set") & PAGE_GUARD, 0u);
    EXPECT_EQ(target.U64("guard_now"), target.U64("guard_set"));
    EXPECT_EQ(target.U64("guard_hits"), 0u);
}

}  // namespace protflip
