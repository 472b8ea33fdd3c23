#include "tracee/mem.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "arch/native.h"
#include "common/assert.h"
#include "common/note.h"
#include "tracee/event.h"
#include "tracee/reg.h"

// The tracer's copy of the store stub, in src/arch/<processor>/stub.cpp.
extern "C" const unsigned char launcher_pokedata_workaround[];

// Set from the loader image: where its copy of the stub lies after its entry point.
word_t offset_to_pokedata_workaround = 0;

// Found out at the first word written by the whole tracer to a valid address, and kept for the
// rest of the run.
static bool pokedata_workaround_checked = false;
static bool pokedata_workaround_needed = false;
// Makes the first attempt count as failed, as on a kernel whose PTRACE_POKEDATA is broken.
static bool pokedata_broken_forced = false;

void force_pokedata_workaround(bool needed)
{
    pokedata_broken_forced = needed;
    pokedata_workaround_checked = false;
    pokedata_workaround_needed = false;
}

constexpr word_t WORD_SIZE = sizeof(word_t);

word_t peek_word(const Tracee *tracee, word_t address)
{
    errno = 0;
    word_t word = static_cast<word_t>(ptrace(PTRACE_PEEKDATA, tracee->pid, address, nullptr));
    // The kernel says EIO for an unmapped address.
    if (errno == EIO)
        errno = EFAULT;
    return word;
}

long poke_word(const Tracee *tracee, word_t address, word_t value)
{
    errno = 0;
    long result = ptrace(PTRACE_POKEDATA, tracee->pid, address, value);
    if (errno == EIO)
        errno = EFAULT;
    return result;
}

int read_data(const Tracee *tracee, void *buffer, word_t address, word_t size)
{
    auto *bytes = static_cast<unsigned char *>(buffer);
    word_t nb_words = size / WORD_SIZE;
    word_t nb_trailing = size % WORD_SIZE;

    for (word_t i = 0; i < nb_words; i++) {
        word_t word = peek_word(tracee, address + i * WORD_SIZE);
        if (errno != 0) {
            note(tracee, WARNING, SYSTEM, "ptrace(PEEKDATA)");
            return -EFAULT;
        }
        memcpy(bytes + i * WORD_SIZE, &word, WORD_SIZE);
    }

    if (nb_trailing != 0) {
        word_t word = peek_word(tracee, address + nb_words * WORD_SIZE);
        if (errno != 0) {
            note(tracee, WARNING, SYSTEM, "ptrace(PEEKDATA)");
            return -EFAULT;
        }
        // Little-endian: the first bytes of the word are those at the lowest addresses.
        memcpy(bytes + nb_words * WORD_SIZE, &word, nb_trailing);
    }
    return 0;
}

int write_data(Tracee *tracee, word_t address, const void *buffer, word_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    word_t nb_words = size / WORD_SIZE;
    word_t nb_trailing = size % WORD_SIZE;

    for (word_t i = 0; i < nb_words; i++) {
        word_t word;
        memcpy(&word, bytes + i * WORD_SIZE, WORD_SIZE);
        if (ptrace_pokedata_or_via_stub(tracee, address + i * WORD_SIZE, word) < 0) {
            note(tracee, WARNING, SYSTEM, "ptrace(POKEDATA)");
            return -EFAULT;
        }
    }

    if (nb_trailing != 0) {
        // Only whole words can be written: keep the bytes past the range as they are.
        word_t tail_address = address + nb_words * WORD_SIZE;
        word_t word = peek_word(tracee, tail_address);
        if (errno != 0) {
            note(tracee, WARNING, SYSTEM, "ptrace(PEEKDATA)");
            return -EFAULT;
        }
        memcpy(&word, bytes + nb_words * WORD_SIZE, nb_trailing);
        if (ptrace_pokedata_or_via_stub(tracee, tail_address, word) < 0) {
            note(tracee, WARNING, SYSTEM, "ptrace(POKEDATA)");
            return -EFAULT;
        }
    }
    return 0;
}

int writev_data(Tracee *tracee, word_t address, const struct iovec *pieces, int count)
{
    for (int i = 0; i < count; i++) {
        int status = write_data(tracee, address, pieces[i].iov_base, pieces[i].iov_len);
        if (status < 0)
            return status;
        address += pieces[i].iov_len;
    }
    return 0;
}

int read_string(const Tracee *tracee, char *buffer, word_t address, word_t max_size)
{
    word_t nb_words = max_size / WORD_SIZE;
    word_t nb_trailing = max_size % WORD_SIZE;

    // Callers probe with addresses that may well be wrong: no message on failure.
    word_t word = peek_word(tracee, address);
    if (errno != 0)
        return -EFAULT;

    for (word_t i = 0; i < nb_words; i++) {
        memcpy(buffer + i * WORD_SIZE, &word, WORD_SIZE);
        const auto *bytes = reinterpret_cast<const unsigned char *>(&word);
        for (word_t j = 0; j < WORD_SIZE; j++) {
            if (bytes[j] == 0)
                return static_cast<int>(i * WORD_SIZE + j + 1);
        }
        // A string that fills the maximum is too long whatever follows it, unmapped or not.
        if (i + 1 == nb_words && nb_trailing == 0)
            return static_cast<int>(max_size + 1);
        word = peek_word(tracee, address + (i + 1) * WORD_SIZE);
        if (errno != 0)
            return -EFAULT;
    }

    const auto *bytes = reinterpret_cast<const unsigned char *>(&word);
    for (word_t j = 0; j < nb_trailing; j++) {
        buffer[nb_words * WORD_SIZE + j] = static_cast<char>(bytes[j]);
        if (bytes[j] == 0)
            return static_cast<int>(nb_words * WORD_SIZE + j + 1);
    }
    return static_cast<int>(max_size + 1);
}

static uint64_t signal_bit(int signal)
{
    return uint64_t{1} << (signal - 1);
}

static int stop_signal(int status)
{
    return WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
}

// Makes the stopped tracee store `word` at `address` itself, by running the store stub.
static int poke_via_stub(Tracee *tracee, word_t address, word_t word)
{
    RegBlock kept_regs = tracee->regs[CURRENT];
    bool kept_restore_original_regs = tracee->restore_original_regs;

    // Nothing but the stub's own trap, or a fault of its store, may interrupt it.
    uint64_t kept_mask = 0;
    bool mask_saved = ptrace(PTRACE_GETSIGMASK, tracee->pid, sizeof(kept_mask), &kept_mask) == 0;
    uint64_t stub_mask = ~(signal_bit(SIGILL) | signal_bit(SIGTRAP) | signal_bit(SIGBUS) |
                           signal_bit(SIGSEGV) | signal_bit(SIGSYS));
    int sigmask_result =
        static_cast<int>(ptrace(PTRACE_SETSIGMASK, tracee->pid, sizeof(stub_mask), &stub_mask));

    poke_reg(tracee, INSTR_POINTER, tracee->pokedata_workaround_stub);
    poke_reg(tracee, SYSARG_2, word);
    poke_reg(tracee, SYSARG_3, address);
    // No system call: at an entry stop the kernel must not run the interrupted one.
    poke_reg(tracee, SYSARG_NUM, static_cast<word_t>(-1));
    tracee->regs_were_changed = true;
    tracee->restore_original_regs = false;
    int push_status = push_specific_regs(tracee, true);
    print_current_regs(tracee, 5, "pokedata workaround");

    int status = 0;
    bool sigstop_swallowed = false;
    while (push_status == 0) {
        if (ptrace(PTRACE_CONT, tracee->pid, nullptr, nullptr) < 0)
            break;
        // Other tracees' stops stay queued in the kernel meanwhile.
        pid_t waited;
        do
            waited = waitpid(tracee->pid, &status, __WALL);
        while (waited < 0 && errno == EINTR);
        if (waited < 0) {
            status = 0;
            break;
        }
        if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP)
            sigstop_swallowed = true;
        if (!WIFSTOPPED(status) || (WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGSYS))
            break;
    }
    if (sigstop_swallowed)
        kill(tracee->pid, SIGSTOP);
    // The tracee ended while running the stub: this was the event loop's only chance to see it.
    if (WIFEXITED(status) || WIFSIGNALED(status))
        handle_tracee_event(tracee, status);

    if (tracee->verbose >= 3)
        note(tracee, INFO, INTERNAL,
             "pokedata wstatus=%x stub=%lx addr=%lx word=%lx sigmask_result=%d", status,
             tracee->pokedata_workaround_stub, address, word, sigmask_result);

    if (mask_saved)
        ptrace(PTRACE_SETSIGMASK, tracee->pid, sizeof(kept_mask), &kept_mask);
    // Written back at the next push, like any other change.
    tracee->regs[CURRENT] = kept_regs;
    tracee->regs_were_changed = true;
    tracee->pokedata_workaround_used = true;
    tracee->restore_original_regs = kept_restore_original_regs;

    if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGILL)
        return 0;
    note(tracee, ERROR, INTERNAL, "POKEDATA workaround stub got signal %d", stop_signal(status));
    errno = EFAULT;
    return -1;
}

int ptrace_pokedata_or_via_stub(Tracee *tracee, word_t address, word_t word)
{
    if (pokedata_workaround_needed)
        return poke_via_stub(tracee, address, word);

    long result;
    if (pokedata_broken_forced && !pokedata_workaround_checked) {
        errno = EIO;
        result = -1;
    } else {
        result = poke_word(tracee, address, word);
    }

    if (!pokedata_workaround_checked) {
        // A guest may well hand over a bad buffer first: that says nothing of the kernel, and
        // the failure of the read tells why the write failed.
        if (result < 0) {
            peek_word(tracee, address);
            if (errno != 0)
                return -1;
        }
        pokedata_workaround_checked = true;
        pokedata_workaround_needed = result < 0;
        if (!pokedata_workaround_needed)
            return 0;
        if (tracee == nullptr || tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL, "Detected broken PTRACE_POKEDATA - enabling workaround");
        return poke_via_stub(tracee, address, word);
    }
    return static_cast<int>(result);
}

int clear_mem(Tracee *tracee, word_t address, word_t size)
{
    if (size == 0)
        return 0;
    void *zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zeros == MAP_FAILED)
        return -errno;
    int status = write_data(tracee, address, zeros, size);
    munmap(zeros, size);
    return status;
}

void mem_prepare_before_first_execve(Tracee *tracee)
{
    tracee->pokedata_workaround_stub = reinterpret_cast<word_t>(launcher_pokedata_workaround);
}

void mem_prepare_after_execve(Tracee *tracee)
{
    // A new address space.
    tracee->scratch.address = 0;
    tracee->pokedata_workaround_stub =
        peek_reg(tracee, CURRENT, INSTR_POINTER) + offset_to_pokedata_workaround;
}
