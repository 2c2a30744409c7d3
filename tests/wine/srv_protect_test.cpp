// Reads change a page protection only where they must: a target that flips
// a code page of its own while it is scanned keeps running with the
// protections it set, and a guarded page of its module is read without
// losing its guard. The target is read through the real server.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "LiveTargetTest.h"
#include "ProtectionChecks.h"

namespace {

class ProtectionScan : public TLiveTargetTest<> {
protected:
    void SetUp() override {
        g_FindPatches = true;
        g_FindRelocHooks = true;
        g_FindTables = true;
        g_FindHWBP = true;
        TLiveTargetTest::SetUp();
    }
};

// The 32-bit target, read directly, is the deliverable's (tests/x86).
TEST_F(ProtectionScan, AFlippingTargetKeepsItsProtectionsAndAGuardedPageItsGuard) {
    ASSERT_NO_FATAL_FAILURE(List(L"protflip", L""));
    ASSERT_NO_FATAL_FAILURE(protflip::ExpectProtectionsKept(target, *proc, 3)) << log.Dump();
    EXPECT_EQ(RedLines(), 0u) << log.Dump();
}

}  // namespace
