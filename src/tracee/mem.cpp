#include "tracee/mem.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch/native.h"
#include "common/assert.h"
#include "common/note.h"
#include "tracee/hooks.h"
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

// process_vm_readv and process_vm_writev: one call for a whole block instead of a request per
// word. Off for the rest of the run once the kernel lacks them or a policy refuses them.
static bool process_vm_unavailable = false;
static bool process_vm_forced_off = false;
static bool process_vm_noted = false;

void force_process_vm_off(bool off)
{
    process_vm_forced_off = off;
    process_vm_unavailable = false;
}

static word_t page_size()
{
    static const word_t size = static_cast<word_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Where the page of `address` ends (0 past the last page).
static word_t page_end(word_t address)
{
    return (address | (page_size() - 1)) + 1;
}

static bool process_vm_usable()
{
    return !process_vm_forced_off && !process_vm_unavailable;
}

static void note_process_vm(const Tracee *tracee, bool works)
{
    if (process_vm_noted)
        return;
    process_vm_noted = true;
    if (tracee != nullptr && tracee->verbose >= 1)
        note(tracee, INFO, works ? INTERNAL : SYSTEM,
             works ? "process_vm transfers in use" : "process_vm transfers unavailable");
}

// Moves what it can of a block with process_vm_readv or process_vm_writev, in pieces that end
// at page boundaries, so that all the pages before one that refuses are moved. Returns the
// number of bytes moved from the start: all of them, fewer, or 0 when the calls don't work.
static word_t move_by_process_vm(const Tracee *tracee, void *local, word_t address, word_t size,
                                 bool write)
{
    constexpr int MAX_PIECES = 64;
    word_t done = 0;
    while (done < size && process_vm_usable()) {
        struct iovec remote[MAX_PIECES];
        int count = 0;
        word_t batch = 0;
        while (count < MAX_PIECES && done + batch < size) {
            word_t start = address + done + batch;
            word_t length = std::min(page_end(start) - start, size - done - batch);
            remote[count++] = {reinterpret_cast<void *>(start), length};
            batch += length;
        }
        struct iovec mine = {static_cast<char *>(local) + done, batch};
        ssize_t moved = write ? process_vm_writev(tracee->pid, &mine, 1, remote, count, 0)
                              : process_vm_readv(tracee->pid, &mine, 1, remote, count, 0);
        if (moved < 0) {
            // Missing or refused: the same for every later transfer. Anything else (a page that
            // refuses) is this transfer's.
            if (errno == ENOSYS || errno == EPERM) {
                process_vm_unavailable = true;
                note_process_vm(tracee, false);
            }
            return done;
        }
        note_process_vm(tracee, true);
        done += static_cast<word_t>(moved);
        if (static_cast<word_t>(moved) < batch)
            break;
    }
    return done;
}

bool process_vm_available()
{
    if (!process_vm_usable())
        return false;
    char probe = 1;
    char copy = 0;
    struct iovec mine = {&copy, 1};
    struct iovec remote = {&probe, 1};
    return process_vm_readv(getpid(), &mine, 1, &remote, 1, 0) == 1 && copy == 1;
}

// A guest's bad pointer and a tracee gone during the request are expected conditions, not the
// tracer's: told only when verbose.
static void note_failed_request(const Tracee *tracee, const char *request)
{
    if (tracee != nullptr && tracee->verbose >= 1)
        note(tracee, INFO, SYSTEM, "%s", request);
}

// The word-wise way, one aligned word at a time, so that it reaches no page outside the block.
static int read_words(const Tracee *tracee, unsigned char *bytes, word_t address, word_t size)
{
    word_t skip = address % WORD_SIZE;
    for (word_t at = address - skip, copied = 0; copied < size; at += WORD_SIZE, skip = 0) {
        word_t word = peek_word(tracee, at);
        if (errno != 0)
            return -EFAULT;
        // Little-endian: the first bytes of the word are those at the lowest addresses.
        word_t length = std::min(WORD_SIZE - skip, size - copied);
        memcpy(bytes + copied, reinterpret_cast<const unsigned char *>(&word) + skip, length);
        copied += length;
    }
    return 0;
}

static int write_words(Tracee *tracee, word_t address, const unsigned char *bytes, word_t size)
{
    word_t skip = address % WORD_SIZE;
    for (word_t at = address - skip, copied = 0; copied < size; at += WORD_SIZE, skip = 0) {
        word_t length = std::min(WORD_SIZE - skip, size - copied);
        word_t word = 0;
        // Only whole words can be written: keep the bytes around the block as they are.
        if (length != WORD_SIZE) {
            word = peek_word(tracee, at);
            if (errno != 0) {
                note_failed_request(tracee, "ptrace(PEEKDATA)");
                return -EFAULT;
            }
        }
        memcpy(reinterpret_cast<unsigned char *>(&word) + skip, bytes + copied, length);
        if (ptrace_pokedata_or_via_stub(tracee, at, word) < 0) {
            note_failed_request(tracee, "ptrace(POKEDATA)");
            return -EFAULT;
        }
        copied += length;
    }
    return 0;
}

int read_data(const Tracee *tracee, void *buffer, word_t address, word_t size)
{
    auto *bytes = static_cast<unsigned char *>(buffer);
    word_t done = move_by_process_vm(tracee, bytes, address, size, false);
    if (done == size)
        return 0;
    // Also for a page that refused: ptrace reads some that process_vm_readv won't.
    if (read_words(tracee, bytes + done, address + done, size - done) < 0) {
        note_failed_request(tracee, "ptrace(PEEKDATA)");
        return -EFAULT;
    }
    return 0;
}

int write_data(Tracee *tracee, word_t address, const void *buffer, word_t size)
{
    auto *bytes = static_cast<unsigned char *>(const_cast<void *>(buffer));
    word_t done = move_by_process_vm(tracee, bytes, address, size, true);
    if (done == size)
        return 0;
    // The page may be one the tracee cannot write, which ptrace writes all the same.
    return write_words(tracee, address + done, bytes + done, size - done);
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

// The length of the string in buffer[from, to) with its terminator, or 0 when it has none.
static int terminated_length(const char *buffer, word_t from, word_t to)
{
    const void *nul = memchr(buffer + from, 0, to - from);
    return nul == nullptr ? 0 : static_cast<int>(static_cast<const char *>(nul) - buffer + 1);
}

int read_string(const Tracee *tracee, char *buffer, word_t address, word_t max_size)
{
    // Callers probe with addresses that may well be wrong: no message on failure. Page by
    // page, so that no page past the string is read.
    word_t copied = 0;
    while (copied < max_size && process_vm_usable()) {
        word_t start = address + copied;
        word_t length = std::min(page_end(start) - start, max_size - copied);
        word_t moved = move_by_process_vm(tracee, buffer + copied, start, length, false);
        int found = terminated_length(buffer, copied, copied + moved);
        if (found != 0)
            return found;
        copied += moved;
        if (moved < length)
            break;
    }

    // Word by word from where the calls stopped.
    while (copied < max_size) {
        word_t start = address + copied;
        word_t length = std::min(WORD_SIZE - start % WORD_SIZE, max_size - copied);
        if (read_words(tracee, reinterpret_cast<unsigned char *>(buffer) + copied, start, length) <
            0)
            return -EFAULT;
        int found = terminated_length(buffer, copied, copied + length);
        if (found != 0)
            return found;
        copied += length;
    }
    // A string that fills the maximum is too long whatever follows it, unmapped or not.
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
    // The store faulted on a guest's bad pointer, or the tracee is gone: EFAULT, as the
    // kernel's own write would give. Any other stop is the tracer's fault.
    int signal = stop_signal(status);
    if (signal != 0 && signal != SIGSEGV && signal != SIGBUS)
        note(tracee, ERROR, INTERNAL, "POKEDATA workaround stub got signal %d", signal);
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
