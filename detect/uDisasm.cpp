#include "uDisasm.h"

#include <windows.h>

#include <capstone/capstone.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxInstr = 15;

// This thread's Capstone handles (one per mode), opened at first use and
// closed when the thread ends (a fiber-local slot's callback: the C++
// run-time's thread_local destructors run after their storage is gone).
class TThreadDecoder {
public:
    ~TThreadDecoder() {
        for (int i = 0; i < 2; ++i) {
            if (FInsn[i]) cs_free(FInsn[i], 1);
            if (FHandle[i]) cs_close(&FHandle[i]);
        }
    }
    // False when Capstone cannot be opened.
    bool Get(bool x64, csh& h, cs_insn*& insn) {
        const int i = x64 ? 1 : 0;
        if (!FHandle[i]) {
            csh n = 0;
            if (cs_open(CS_ARCH_X86, x64 ? CS_MODE_64 : CS_MODE_32, &n) != CS_ERR_OK) return false;
            cs_option(n, CS_OPT_DETAIL, CS_OPT_ON);
            cs_insn* in = cs_malloc(n);
            if (!in) {
                cs_close(&n);
                return false;
            }
            FHandle[i] = n;
            FInsn[i] = in;
        }
        h = FHandle[i];
        insn = FInsn[i];
        return true;
    }

private:
    csh FHandle[2] = {0, 0};
    cs_insn* FInsn[2] = {nullptr, nullptr};
};

void WINAPI FreeDecoder(void* p) { delete static_cast<TThreadDecoder*>(p); }

TThreadDecoder* ThreadDecoder() {
    static const DWORD slot = FlsAlloc(FreeDecoder);
    if (slot == FLS_OUT_OF_INDEXES) return nullptr;
    auto* d = static_cast<TThreadDecoder*>(FlsGetValue(slot));
    if (!d) {
        d = new TThreadDecoder;
        if (!FlsSetValue(slot, d)) {
            delete d;
            return nullptr;
        }
    }
    return d;
}

bool Decode(csh h, cs_insn* insn, const uint8_t* bytes, size_t size) {
    const uint8_t* code = bytes;
    uint64_t addr = 0;
    return cs_disasm_iter(h, &code, &size, &addr, insn);
}

bool InGroup(const cs_insn* insn, uint8_t g) {
    const cs_detail* d = insn->detail;
    return std::find(d->groups, d->groups + d->groups_count, g) != d->groups + d->groups_count;
}

bool IsLegacyPrefix(uint8_t b) {
    switch (b) {
        case 0xF0: case 0xF2: case 0xF3: case 0x2E: case 0x36: case 0x3E:
        case 0x26: case 0x64: case 0x65: case 0x66: case 0x67:
            return true;
        default:
            return false;
    }
}

int32_t FirstOpcodeByte(const uint8_t* b, size_t len, bool x64) {
    size_t i = 0;
    while (i < len && IsLegacyPrefix(b[i])) ++i;
    if (x64 && i < len && (b[i] & 0xF0) == 0x40) ++i;
    return i < len ? b[i] : 0;
}

std::string UpperHex(uint64_t v, int digits) {
    char t[24];
    snprintf(t, sizeof(t), "%0*llX", digits, static_cast<unsigned long long>(v));
    return t;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Capstone's Intel operands in MASM form: "0x1a" becomes "1Ah", a number
// that starts with a letter digit gets a leading zero, and small decimal
// numbers get their "h" too. Scales (after "*") and register indexes stay.
std::string MasmOperands(const std::string& s) {
    std::string r;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const char prev = i ? s[i - 1] : ' ';
        const bool start = !IsWordChar(prev) && prev != '*' && prev != '(' && prev != '{';
        if (start && c == '0' && i + 1 < s.size() && s[i + 1] == 'x') {
            size_t j = i + 2;
            std::string digits;
            while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j])))
                digits += char(std::toupper(static_cast<unsigned char>(s[j++])));
            if (!digits.empty() && digits[0] >= 'A') digits.insert(digits.begin(), '0');
            r += digits + "h";
            i = j;
        } else if (start && std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) r += s[j++];
            if (j < s.size() && IsWordChar(s[j])) {
                while (j < s.size() && IsWordChar(s[j])) r += s[j++];
            } else {
                r += 'h';
            }
            i = j;
        } else {
            r += c;
            ++i;
        }
    }
    return r;
}

void SetText(TDISASM& d, const std::string& t) {
    const size_t n = std::min(t.size(), sizeof(d.CompleteInstr) - 1);
    std::memcpy(d.CompleteInstr, t.data(), n);
    d.CompleteInstr[n] = '\0';
}

}  // namespace

int32_t Disasm(TDISASM& d) {
    d.Instruction = {};
    d.Argument1 = {};
    SetText(d, "???");

    const bool x64 = d.Archi == 64;
    const size_t avail = d.EndOfBlock > d.EIP ? size_t(d.EndOfBlock - d.EIP) : 0;
    size_t limit = d.SecurityBlock ? std::min<size_t>(d.SecurityBlock, kMaxInstr) : kMaxInstr;
    limit = std::min(limit, avail);

    csh h = 0;
    cs_insn* insn = nullptr;
    TThreadDecoder* dec = ThreadDecoder();
    if (!dec || !dec->Get(x64, h, insn)) return -1;

    uint8_t buf[kMaxInstr] = {};
    if (limit) std::memcpy(buf, reinterpret_cast<const void*>(d.EIP), limit);
    if (!Decode(h, insn, buf, limit)) {
        // Cut by the limit when the same bytes followed by more would decode.
        if (limit < kMaxInstr && Decode(h, insn, buf, kMaxInstr) && insn->size > limit) return 0;
        return -1;
    }

    const uint32_t len = insn->size;
    const cs_x86& x = insn->detail->x86;
    d.Instruction.Opcode = FirstOpcodeByte(buf, len, x64);
    std::snprintf(d.Instruction.Mnemonic, sizeof(d.Instruction.Mnemonic), "%s", insn->mnemonic);

    const int32_t op = d.Instruction.Opcode;
    if (InGroup(insn, CS_GRP_RET) && (op == 0xC3 || op == 0xC2 || op == 0xCB || op == 0xCA))
        d.Instruction.BranchType = RetType;
    else if (InGroup(insn, CS_GRP_CALL))
        d.Instruction.BranchType = CallType;
    else if (insn->id == X86_INS_JMP || insn->id == X86_INS_LJMP)
        d.Instruction.BranchType = JmpType;
    else if (InGroup(insn, CS_GRP_JUMP) || InGroup(insn, CS_GRP_BRANCH_RELATIVE))
        d.Instruction.BranchType = JccType;  // conditional jumps, loops, jcxz

    const bool relative = d.Instruction.BranchType != 0 && InGroup(insn, CS_GRP_BRANCH_RELATIVE) &&
                          x.op_count >= 1 && x.operands[0].type == X86_OP_IMM;
    if (relative) {
        // Decoded at address 0, so the operand is length + displacement
        // (Capstone keeps only its low 32 bits in 32-bit code).
        const int64_t rel = x64 ? x.operands[0].imm - int64_t(len)
                                : int64_t(int32_t(uint32_t(uint64_t(x.operands[0].imm)))) - int64_t(len);
        uint64_t target = d.VirtualAddr + len + uint64_t(rel);
        // 32-bit code wraps at 4 GB as the processor does. Decoded at an
        // address above 4 GB (a place in this process that the caller maps
        // back) the sum keeps its 64 bits.
        if (!x64 && d.VirtualAddr <= 0xFFFFFFFFull) target = uint32_t(target);
        d.Instruction.AddrValue = target;
    }

    for (uint8_t i = 0; i < x.op_count; ++i)
        if (x.operands[i].type == X86_OP_IMM) {
            d.Instruction.Immediat = x.operands[i].imm;
            break;
        }
    if (op == 0x68 && x.encoding.imm_size == 4 && x.encoding.imm_offset + 4u <= len) {
        uint32_t v;
        std::memcpy(&v, buf + x.encoding.imm_offset, 4);
        d.Instruction.Immediat = x64 ? int64_t(int32_t(v)) : int64_t(v);
    }

    if (x.op_count >= 1) {
        const cs_x86_op& a = x.operands[0];
        auto reg = [](x86_reg r) {
            return r == X86_REG_INVALID ? RegNone : (r == X86_REG_RIP || r == X86_REG_EIP) ? RegRIP : RegOther;
        };
        switch (a.type) {
            case X86_OP_REG:
                d.Argument1.ArgType = REGISTER_TYPE;
                break;
            case X86_OP_IMM:
                d.Argument1.ArgType = CONSTANT_TYPE;
                break;
            case X86_OP_MEM:
                d.Argument1.ArgType = MEMORY_TYPE;
                d.Argument1.Memory.BaseRegister = reg(a.mem.base);
                d.Argument1.Memory.IndexRegister = reg(a.mem.index);
                d.Argument1.Memory.Displacement = a.mem.disp;
                break;
            default:
                break;
        }
    }

    std::string text = insn->mnemonic;
    if (relative)
        text += " " + UpperHex(d.Instruction.AddrValue, x64 ? 16 : 8) + "h";
    else if (insn->op_str[0])
        text += " " + MasmOperands(insn->op_str);
    SetText(d, text);
    return int32_t(len);
}
