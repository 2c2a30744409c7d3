// Shared by the symbol engine's tests: a symbol record with room for its
// name, and a test with a symbol session on this process and a recording sink.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "RecordingSink.h"
#include "SymEngine.h"

struct SymRecord {
    alignas(8) uint8_t buf[2088];
    explicit SymRecord(ULONG maxNameLen = 2000) {
        std::memset(buf, 0, sizeof(buf));
        rec()->SizeOfStruct = sizeof(kvsym::TSymbolInfo);
        rec()->MaxNameLen = maxNameLen;
    }
    kvsym::TSymbolInfo* rec() { return reinterpret_cast<kvsym::TSymbolInfo*>(buf); }
    kvsym::TSymbolInfo* operator->() { return rec(); }
};

class SymSessionTest : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        kvsym::SymSetOptions(0);
        ASSERT_TRUE(kvsym::SymInitialize(GetCurrentProcess(), nullptr, TRUE));
    }
    void TearDown() override {
        kvsym::SymCleanup(GetCurrentProcess());
        SinkTest::TearDown();
    }
};
