// The instruction decoder of the patch scan: one x86 or x86-64 instruction
// into a small record, over Capstone. Each thread decodes with its own
// Capstone handle, so the two scan workers share nothing.
#pragma once

#include <cstdint>

// BranchType values (any other non-zero value is a conditional jump or loop).
constexpr int32_t JmpType = 11;
constexpr int32_t CallType = 12;
constexpr int32_t RetType = 13;
constexpr int32_t JccType = 1;

// Argument kinds; the high 16 bits of a memory operand are $4000.
constexpr uint32_t NO_ARGUMENT = 0x10000000;
constexpr uint32_t REGISTER_TYPE = 0x20000000;
constexpr uint32_t MEMORY_TYPE = 0x40000000;
constexpr uint32_t CONSTANT_TYPE = 0x08000000;

// Memory operand base or index register: none, the instruction pointer, or
// any other register.
constexpr int32_t RegNone = 0;
constexpr int32_t RegRIP = 1;
constexpr int32_t RegOther = 2;

struct TDISASM {
    // Set by the caller.
    uintptr_t EIP = 0;          // the bytes in this process
    uintptr_t EndOfBlock = 0;   // one past the last readable byte from EIP
    uint64_t VirtualAddr = 0;   // where the instruction is taken to lie
    uint32_t SecurityBlock = 0; // most bytes to read; 0 = up to 15
    uint32_t Archi = 0;         // 64 for x86-64, 0 for 32-bit code
    uint64_t Options = 0;

    // Filled by Disasm.
    char CompleteInstr[64] = {};
    struct {
        int32_t Opcode = 0;     // first opcode byte after prefixes and REX
        int32_t BranchType = 0;
        uint64_t AddrValue = 0; // target of a direct branch (modulo 2^32 in 32-bit code at a 32-bit address)
        int64_t Immediat = 0;
        char Mnemonic[16] = {};
    } Instruction;
    struct {
        uint32_t ArgType = NO_ARGUMENT;
        struct {
            int32_t BaseRegister = RegNone;
            int32_t IndexRegister = RegNone;
            int64_t Displacement = 0;
        } Memory;
    } Argument1;
};

// Decodes the instruction at EIP. Returns its length, -1 when the bytes form
// no instruction, 0 when it would need more bytes than the limit allows.
// The text is "???" unless an instruction was decoded.
int32_t Disasm(TDISASM& d);
