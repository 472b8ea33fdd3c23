/*
 * Interprets a classic BPF program in user space over one seccomp_data record and returns the
 * 32-bit value it ends with. A loop steps through the instructions, working on an accumulator, an
 * index register and a small scratch memory, all local, so one run leaves nothing for the next.
 * Loads feed the registers, arithmetic changes the accumulator, jumps move the program counter,
 * and a return instruction ends the run.
 */
#include "tracer/filter_run.h"

#include <cstring>

uint32_t run_filter_program(const std::vector<sock_filter> &program, const seccomp_data &data)
{
    // A caller can't tell this from a program that itself returns the kill action: both give the
    // same value.
    constexpr uint32_t REFUSED = SECCOMP_RET_KILL_PROCESS;
    uint32_t a = 0;
    uint32_t x = 0;
    uint32_t memory[BPF_MEMWORDS] = {};
    for (size_t pc = 0; pc < program.size(); pc++) {
        const sock_filter &insn = program[pc];
        uint32_t k = insn.k;
        // Computed for every instruction, but only arithmetic and conditional jumps use it.
        uint32_t operand = BPF_SRC(insn.code) == BPF_X ? x : k;
        switch (BPF_CLASS(insn.code)) {
        case BPF_LD:
        case BPF_LDX: {
            uint32_t value = 0;
            // Both load classes share these modes, and the class then picks the register that
            // takes the value.
            switch (BPF_MODE(insn.code)) {
            case BPF_ABS:
                if (BPF_SIZE(insn.code) != BPF_W || k % 4 != 0 || k + 4 > sizeof(data))
                    return REFUSED;
                memcpy(&value, reinterpret_cast<const char *>(&data) + k, 4);
                break;
            case BPF_IMM:
                value = k;
                break;
            case BPF_MEM:
                if (k >= BPF_MEMWORDS)
                    return REFUSED;
                value = memory[k];
                break;
            case BPF_LEN:
                value = sizeof(data);
                break;
            default:
                return REFUSED;
            }
            (BPF_CLASS(insn.code) == BPF_LD ? a : x) = value;
            break;
        }
        case BPF_ST:
        case BPF_STX:
            if (k >= BPF_MEMWORDS)
                return REFUSED;
            memory[k] = BPF_CLASS(insn.code) == BPF_ST ? a : x;
            break;
        case BPF_ALU:
            switch (BPF_OP(insn.code)) {
            case BPF_ADD:
                a += operand;
                break;
            case BPF_SUB:
                a -= operand;
                break;
            case BPF_MUL:
                a *= operand;
                break;
            case BPF_DIV:
                if (operand == 0)
                    return REFUSED;
                a /= operand;
                break;
            case BPF_MOD:
                if (operand == 0)
                    return REFUSED;
                a %= operand;
                break;
            case BPF_AND:
                a &= operand;
                break;
            case BPF_OR:
                a |= operand;
                break;
            case BPF_XOR:
                a ^= operand;
                break;
            case BPF_LSH:
                // C++ leaves a shift by 32 or more bits undefined for this type, so such counts
                // give 0 explicitly.
                a = operand < 32 ? a << operand : 0;
                break;
            case BPF_RSH:
                a = operand < 32 ? a >> operand : 0;
                break;
            case BPF_NEG:
                a = -a;
                break;
            default:
                return REFUSED;
            }
            break;
        case BPF_JMP: {
            bool taken;
            switch (BPF_OP(insn.code)) {
            case BPF_JA:
                // Offsets count from the next instruction, and continue still runs the loop's
                // increment: k = 2 at pc 5 goes on at 8.
                pc += k;
                continue;
            case BPF_JEQ:
                taken = a == operand;
                break;
            case BPF_JGT:
                // Comparisons are unsigned, so 0xffffffff is greater than 1.
                taken = a > operand;
                break;
            case BPF_JGE:
                taken = a >= operand;
                break;
            case BPF_JSET:
                taken = (a & operand) != 0;
                break;
            default:
                return REFUSED;
            }
            // An offset of 0 falls through to the next instruction.
            pc += taken ? insn.jt : insn.jf;
            break;
        }
        case BPF_RET:
            return BPF_RVAL(insn.code) == BPF_A ? a : k;
        case BPF_MISC:
            if (BPF_MISCOP(insn.code) == BPF_TAX)
                x = a;
            else
                a = x;
            break;
        default:
            return REFUSED;
        }
    }
    // Reached by an empty program too, since the loop then never runs.
    return REFUSED;
}
