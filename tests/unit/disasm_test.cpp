// The decoder adapter: lengths, opcodes, branch kinds and targets, operands
// and texts of the encodings the patch classification looks at, in both modes.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "uDisasm.h"

namespace {

// The 64-bit base lies above 4 GB, so 64-bit targets need more than 32 bits. Relative targets in
// the cases are computed from these addresses.
constexpr uint64_t kVA64 = 0x0000000140001000ULL;
constexpr uint64_t kVA32 = 0x00401000ULL;

// One encoding with its expected decode. disp and base are checked only for memory operands, and
// target is the decoded AddrValue, which is 0 for indirect and non-branch instructions.
struct Case {
    const char* name;
    bool x64;
    std::vector<uint8_t> bytes;
    int32_t len;
    int32_t opcode;
    int32_t branch;  // -1: any non-zero value other than a return
    uint64_t target;
    uint32_t argKind;
    int64_t disp;
    int32_t base;
    const char* text;
};

// EIP points at the host buffer itself, while VirtualAddr is the address used for relative targets
// and text. EndOfBlock marks one past the last readable byte, and SecurityBlock is an optional
// extra length limit where 0 sets none. Archi 0 selects 32-bit decoding. Per the cases, the result
// is the length, 0 when the bytes run out, or -1 for bytes that do not decode.
int32_t DecodeAt(TDISASM& d, const std::vector<uint8_t>& bytes, bool x64, uint64_t va, uint32_t limit = 0) {
    d = TDISASM{};
    d.EIP = reinterpret_cast<uintptr_t>(bytes.data());
    d.EndOfBlock = d.EIP + bytes.size();
    d.VirtualAddr = va;
    d.SecurityBlock = limit;
    d.Archi = x64 ? 64 : 0;
    return Disasm(d);
}

// Targets are the instruction's end plus the displacement. E9 FB0F0000 gives VA+5+0xFFB =
// VA+0x1000. E8 with 0x100 gives VA+0x105. EB 10 gives VA+2+0x10 = VA+0x12, and EB FE loops to VA.
TEST(Disasm, EncodingsOfBothModes) {
    const uint32_t none = NO_ARGUMENT, reg = REGISTER_TYPE, mem = MEMORY_TYPE, imm = CONSTANT_TYPE;
    const Case cases[] = {
        {"jmp rel32", true, {0xE9, 0xFB, 0x0F, 0x00, 0x00}, 5, 0xE9, JmpType, kVA64 + 0x1000, imm, 0, 0,
         "jmp 0000000140002000h"},
        {"jmp rel32 back", true, {0xE9, 0x00, 0xF0, 0xFF, 0xFF}, 5, 0xE9, JmpType, kVA64 + 5 - 0x1000, imm, 0, 0,
         "jmp 0000000140000005h"},
        {"jmp rel32 32", false, {0xE9, 0xFB, 0x0F, 0x00, 0x00}, 5, 0xE9, JmpType, kVA32 + 0x1000, imm, 0, 0,
         "jmp 00402000h"},
        {"jmp short", true, {0xEB, 0x10}, 2, 0xEB, JmpType, kVA64 + 0x12, imm, 0, 0, "jmp 0000000140001012h"},
        {"jmp short back 32", false, {0xEB, 0xFE}, 2, 0xEB, JmpType, kVA32, imm, 0, 0, "jmp 00401000h"},
        {"call rel32", true, {0xE8, 0x00, 0x01, 0x00, 0x00}, 5, 0xE8, CallType, kVA64 + 0x105, imm, 0, 0,
         "call 0000000140001105h"},
        {"call rel32 32", false, {0xE8, 0x00, 0x01, 0x00, 0x00}, 5, 0xE8, CallType, kVA32 + 0x105, imm, 0, 0,
         "call 00401105h"},
        {"je short", true, {0x74, 0x05}, 2, 0x74, -1, kVA64 + 7, imm, 0, 0, "je 0000000140001007h"},
        {"jne near", true, {0x0F, 0x85, 0x10, 0x00, 0x00, 0x00}, 6, 0x0F, -1, kVA64 + 0x16, imm, 0, 0,
         "jne 0000000140001016h"},
        {"jne near 32", false, {0x0F, 0x85, 0x10, 0x00, 0x00, 0x00}, 6, 0x0F, -1, kVA32 + 0x16, imm, 0, 0,
         "jne 00401016h"},
        {"loop", false, {0xE2, 0xFE}, 2, 0xE2, -1, kVA32, imm, 0, 0, "loop 00401000h"},
        {"jmp [rip]", true, {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}, 6, 0xFF, JmpType, 0, mem, 0, RegRIP,
         "jmp qword ptr [rip]"},
        {"jmp [rip+disp]", true, {0xFF, 0x25, 0xF2, 0x0F, 0x00, 0x00}, 6, 0xFF, JmpType, 0, mem, 0xFF2, RegRIP,
         "jmp qword ptr [rip + 0FF2h]"},
        {"jmp [abs] 32", false, {0xFF, 0x25, 0x00, 0x10, 0x40, 0x00}, 6, 0xFF, JmpType, 0, mem, 0x401000, RegNone,
         "jmp dword ptr [401000h]"},
        {"call [rip+disp]", true, {0xFF, 0x15, 0x10, 0x00, 0x00, 0x00}, 6, 0xFF, CallType, 0, mem, 0x10, RegRIP,
         "call qword ptr [rip + 10h]"},
        {"call [abs] 32", false, {0xFF, 0x15, 0x78, 0x56, 0x34, 0x12}, 6, 0xFF, CallType, 0, mem, 0x12345678,
         RegNone, "call dword ptr [12345678h]"},
        {"call [rax]", true, {0xFF, 0x10}, 2, 0xFF, CallType, 0, mem, 0, RegOther, "call qword ptr [rax]"},
        {"jmp r11", true, {0x41, 0xFF, 0xE3}, 3, 0xFF, JmpType, 0, reg, 0, 0, "jmp r11"},
        {"push imm", true, {0x68, 0x78, 0x56, 0x34, 0x12}, 5, 0x68, 0, 0, imm, 0, 0, "push 12345678h"},
        {"ret", true, {0xC3}, 1, 0xC3, RetType, 0, none, 0, 0, "ret"},
        {"ret 32", false, {0xC3}, 1, 0xC3, RetType, 0, none, 0, 0, "ret"},
        {"ret imm16", false, {0xC2, 0x08, 0x00}, 3, 0xC2, RetType, 0, imm, 0, 0, "ret 8h"},
        {"retf", true, {0xCB}, 1, 0xCB, RetType, 0, none, 0, 0, "retf"},
        {"retf imm16 32", false, {0xCA, 0x04, 0x00}, 3, 0xCA, RetType, 0, imm, 0, 0, "retf 4h"},
        {"int3", true, {0xCC}, 1, 0xCC, 0, 0, none, 0, 0, "int3"},
        {"mov rax, rcx", true, {0x48, 0x89, 0xC8}, 3, 0x89, 0, 0, reg, 0, 0, "mov rax, rcx"},
        {"mov r8, [rip+disp]", true, {0x4C, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 7, 0x8B, 0, 0, reg, 0, 0,
         "mov r8, qword ptr [rip + 10h]"},
        {"mov dword [ebp-8], 1", false, {0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00}, 7, 0xC7, 0, 0, mem, -8,
         RegOther, "mov dword ptr [ebp - 8h], 1h"},
        {"mov eax, imm 32", false, {0xB8, 0xEF, 0xBE, 0xAD, 0xDE}, 5, 0xB8, 0, 0, reg, 0, 0,
         "mov eax, 0DEADBEEFh"},
        {"lock add", true, {0xF0, 0x48, 0x01, 0x08}, 4, 0x01, 0, 0, mem, 0, RegOther, "lock add qword ptr [rax], rcx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDISASM d;
        const int32_t n = DecodeAt(d, c.bytes, c.x64, c.x64 ? kVA64 : kVA32);
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(d.Instruction.Opcode, c.opcode);
        // Conditional jumps and loop are only required to be a branch and not a return; their
        // exact kind is not pinned.
        if (c.branch == -1) {
            EXPECT_NE(d.Instruction.BranchType, 0);
            EXPECT_NE(d.Instruction.BranchType, RetType);
        } else {
            EXPECT_EQ(d.Instruction.BranchType, c.branch);
        }
        EXPECT_EQ(d.Instruction.AddrValue, c.target);
        EXPECT_EQ(d.Argument1.ArgType, c.argKind);
        if (c.argKind == MEMORY_TYPE) {
            EXPECT_EQ(d.Argument1.ArgType >> 16, 0x4000u);
            EXPECT_EQ(d.Argument1.Memory.Displacement, c.disp);
            EXPECT_EQ(d.Argument1.Memory.BaseRegister, c.base);
        }
        EXPECT_STREQ(d.CompleteInstr, c.text);
    }
}

// 0x80001000 has its top bit set. A 64-bit push sign-extends it to 0xFFFFFFFF80001000, while
// 32-bit code keeps it as is.
TEST(Disasm, PushImmediateIsSignExtendedIn64BitCodeOnly) {
    const std::vector<uint8_t> push = {0x68, 0x00, 0x10, 0x00, 0x80};
    TDISASM d;
    ASSERT_EQ(DecodeAt(d, push, true, kVA64), 5);
    EXPECT_EQ(d.Instruction.Immediat, int64_t(0xFFFFFFFF80001000ULL));
    ASSERT_EQ(DecodeAt(d, push, false, kVA32), 5);
    EXPECT_EQ(d.Instruction.Immediat, int64_t(0x80001000LL));
}

// 0x200000000+5+0x10 gives 0x200000015. EB 80 is -0x80 from the end at 0x200000002, and the upper
// 32 bits survive in both cases.
TEST(Disasm, TargetsOfCodeAbove4GBKeepAll64Bits) {
    // 32-bit code decoded at a scanner address above 4 GB.
    const std::vector<uint8_t> jmp = {0xE9, 0x10, 0x00, 0x00, 0x00};
    TDISASM d;
    ASSERT_EQ(DecodeAt(d, jmp, false, 0x0000000200000000ULL), 5);
    EXPECT_EQ(d.Instruction.AddrValue, 0x0000000200000015ULL);
    const std::vector<uint8_t> back = {0xEB, 0x80};
    ASSERT_EQ(DecodeAt(d, back, false, 0x0000000200000000ULL), 2);
    EXPECT_EQ(d.Instruction.AddrValue, 0x0000000200000002ULL - 0x80);
}

// In 32-bit code targets are reduced modulo 2^32. 0x10001045+0xDFFFEFBB gives 0xF0000000, and
// 0xFFFFFF05+0x200 gives 0x105. Crossing 0x80000000 is not a wrap. The same bytes in 64-bit code
// sign-extend to 0xFFFFFFFFF0000000.
TEST(Disasm, BranchTargetsOf32BitCodeWrapAt4GB) {
    struct Wrap {
        const char* name;
        bool x64;
        uint64_t va;
        std::vector<uint8_t> bytes;
        uint64_t target;
        const char* text;
    };
    const Wrap cases[] = {
        {"jmp back below 0", false, 0x10001040, {0xE9, 0xBB, 0xEF, 0xFF, 0xDF}, 0xF0000000, "jmp F0000000h"},
        {"jmp on past 4 GB", false, 0xFFFFFF00, {0xE9, 0x00, 0x02, 0x00, 0x00}, 0x00000105, "jmp 00000105h"},
        {"call back below 0", false, 0x00001000, {0xE8, 0x00, 0x00, 0x00, 0xF0}, 0xF0001005, "call F0001005h"},
        {"short jmp past 4 GB", false, 0xFFFFFFFE, {0xEB, 0x10}, 0x00000010, "jmp 00000010h"},
        {"jne back below 0", false, 0x10, {0x0F, 0x85, 0x00, 0xFF, 0xFF, 0xFF}, 0xFFFFFF16, "jne FFFFFF16h"},
        {"no wrap inside", false, 0x7FFFFF00, {0xE9, 0x00, 0x01, 0x00, 0x00}, 0x80000005, "jmp 80000005h"},
        // 64-bit code keeps all 64 bits.
        {"64-bit jmp back below 0", true, 0x10001040, {0xE9, 0xBB, 0xEF, 0xFF, 0xDF}, 0xFFFFFFFFF0000000ULL,
         "jmp FFFFFFFFF0000000h"},
    };
    for (const Wrap& c : cases) {
        SCOPED_TRACE(c.name);
        TDISASM d;
        ASSERT_EQ(DecodeAt(d, c.bytes, c.x64, c.va), int32_t(c.bytes.size()));
        EXPECT_EQ(d.Instruction.AddrValue, c.target);
        EXPECT_STREQ(d.CompleteInstr, c.text);
    }
}

TEST(Disasm, UndecodableCutAndLimitedBytes) {
    struct Limit {
        const char* name;
        bool x64;
        std::vector<uint8_t> bytes;
        uint32_t securityBlock;
        int32_t result;
    };
    const Limit cases[] = {
        {"push es in 64-bit code", true, {0x06, 0x90, 0x90}, 0, -1},
        {"FE /7", true, {0xFE, 0xF8, 0x90, 0x90}, 0, -1},
        {"FE /7 32", false, {0xFE, 0xF8, 0x90, 0x90}, 0, -1},
        {"jmp rel32 cut by the buffer", true, {0xE9, 0x00, 0x00}, 0, 0},
        {"mov cut by the buffer", true, {0x48, 0x8B}, 0, 0},
        {"jmp rel32 cut by the limit", true, {0xE9, 0x00, 0x00, 0x00, 0x00, 0x90}, 3, 0},
        {"jmp rel32 at the limit", true, {0xE9, 0x00, 0x00, 0x00, 0x00, 0x90}, 5, 5},
        {"nothing readable", true, {}, 0, 0},
    };
    for (const Limit& c : cases) {
        SCOPED_TRACE(c.name);
        TDISASM d;
        EXPECT_EQ(DecodeAt(d, c.bytes, c.x64, kVA64, c.securityBlock), c.result);
        if (c.result <= 0) {
            EXPECT_STREQ(d.CompleteInstr, "???");
        }
    }
}

// The second page is made no-access, and each tail is placed flush against it, so any read past
// the readable bytes would fault. Limits of 0, 15 and 16 bracket the 15-byte x86 instruction
// maximum.
TEST(Disasm, NeverReadsPastTheEndOfTheReadableBytes) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(p + page, page, PAGE_NOACCESS, &old));
    // Instructions that run up to, or would run past, the no-access page.
    const std::vector<std::vector<uint8_t>> tails = {{0x48, 0x8B, 0x05, 0x10}, {0xE9}, {0x0F}, {0x90}, {0x66}};
    for (const auto& t : tails) {
        std::memcpy(p + page - t.size(), t.data(), t.size());
        for (uint32_t limit : {0u, 15u, 16u}) {
            TDISASM d;
            d.EIP = reinterpret_cast<uintptr_t>(p + page - t.size());
            d.EndOfBlock = reinterpret_cast<uintptr_t>(p + page);
            d.SecurityBlock = limit;
            d.Archi = 64;
            const int32_t n = Disasm(d);
            EXPECT_LE(n, int32_t(t.size()));
        }
    }
    VirtualFree(p, 0, MEM_RELEASE);
}

// Even threads decode in 64-bit mode and odd ones in 32-bit mode. Both expect VA+0x105, since
// 32-bit code above 4 GB keeps all 64 bits. Each thread writes only its own ok slot, and the slots
// are read after every join.
TEST(Disasm, EachThreadDecodesWithItsOwnHandle) {
    const std::vector<uint8_t> call = {0xE8, 0x00, 0x01, 0x00, 0x00};
    bool ok[4] = {};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            bool all = true;
            for (int i = 0; i < 2000; ++i) {
                TDISASM d;
                all = all && DecodeAt(d, call, t % 2 == 0, kVA64 + uint64_t(i)) == 5 &&
                      d.Instruction.AddrValue == kVA64 + uint64_t(i) + 0x105;
            }
            ok[t] = all;
        });
    for (auto& t : ts) t.join();
    for (bool b : ok) EXPECT_TRUE(b);
}

}  // namespace
