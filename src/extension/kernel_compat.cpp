/*
 * Makes guest processes see a chosen kernel release by editing their system calls at entry and
 * exit. kompat_callback looks up the guest's original call in two compile-time tables: ROWS for
 * calls that depend on the host and emulated releases, IDENTITY_ROWS for the identity calls and
 * execve. At the entry, enter_row refuses a call, turns it into an older one or strips its newer
 * flags; at the exit, exit_row gives those flags back through chained fcntl calls. Nothing is
 * stored per call, so the exit works the decision out again from the original and modified
 * registers. The shared KernelCompat must have its releases set before derive_kompat_sysnums picks
 * the calls to stop at.
 */
#include "extension/kernel_compat.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "execve/auxv.h"
#include "extension/fake_root.h"
#include "syscall/chain.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

// Same packing as release_number, so releases compare as plain integers: release(2, 6, 27) is
// 131072 + 1536 + 27 = 132635.
constexpr int32_t release(int a, int b, int c)
{
    return (a << 16) + (b << 8) + c;
}

constexpr word_t CLOEXEC = O_CLOEXEC;
constexpr word_t NONBLOCK = O_NONBLOCK;
// Linux gives the SOCK_, EFD_, EPOLL_ and similar flags the values of O_CLOEXEC and O_NONBLOCK, so
// one mask serves the calls in the table that create descriptors.
constexpr word_t FD_FLAGS = CLOEXEC | NONBLOCK;
constexpr word_t SYMLINK_NOFOLLOW = 0x100;
constexpr word_t REMOVEDIR = 0x200;
constexpr word_t SYMLINK_FOLLOW = 0x400;
constexpr word_t EFD_SEMAPHORE_FLAG = 1;
constexpr word_t FUTEX_PRIVATE = 0x80;
constexpr word_t DUPFD = 0;
constexpr word_t DUPFD_CLOEXEC = 1030;

// Arguments that shift towards the first when a call loses its directory argument.
struct Move {
    uint8_t first_arg; // 1 to 6
    uint8_t count;     // 0: no move
    // Added to the argument number, negative for a move towards the first: argument 4 with -2
    // lands in argument 2.
    int8_t delta;
};

// What a row does at the entry besides its rewrite.
enum class Extra : uint8_t {
    NONE,
    SAME_FDS_REFUSED, // dup3 of a descriptor onto itself
    EPOLL_SIZE,       // epoll_create wants a positive size
    NO_SEMAPHORE,     // eventfd has no EFD_SEMAPHORE
    NO_FLAGS_ARG4,    // signalfd has no flags argument
    DUPFD_CLOEXEC,    // fcntl's F_DUPFD_CLOEXEC
    PRIVATE_FUTEX,
};

// Where the descriptors that the call creates are found at its exit.
enum class NewFds : uint8_t { NONE, RESULT, ARG2, PAIR_AT_ARG1, PAIR_AT_ARG4 };

// A flag of a call and the release that brought it; 0 for a flag that is never refused.
struct FlagSince {
    word_t flag;
    int32_t since;
};

// Flags whose release is above the emulated one are refused. Under 4.10 that gives 0x2000 | 0x4000
// = 0x6000; from 4.11 on, nothing is refused.
constexpr FlagSince STAT_FLAGS[] = {
    {SYMLINK_NOFOLLOW, 0},
    // Kept whatever the release: today's C libraries implement fstat with them.
    {0x800 /* AT_NO_AUTOMOUNT */, 0},
    {0x1000 /* AT_EMPTY_PATH */, 0},
    {0x2000 /* AT_STATX_FORCE_SYNC */, release(4, 11, 0)},
    {0x4000 /* AT_STATX_DONT_SYNC */, release(4, 11, 0)},
};

// One rule for one call. `since` and `flags_since` are independent: the first replaces the whole
// call, the second keeps it and only removes flags, and a row may have both.
struct Row {
    // The guest's own call, before any rewrite: the key of the lookup at both the entry and the
    // exit.
    Sysnum call;
    // The rewrite into an older call, for hosts older than `since`; 0: none.
    int32_t since = 0;
    // May have no number on the native architecture; is_native is asked before it is used, and
    // without one the guest's call stays as it is.
    Sysnum replacement = PR_void;
    // Used instead when argument `select_arg` has `select_flag` (unlinkat's AT_REMOVEDIR...).
    Sysnum flagged_replacement = PR_void;
    // The default is harmless: with every bit expressible and no select_flag, whatever that
    // register holds is masked down to 0.
    Reg select_arg = SYSARG_NUM;
    word_t select_flag = 0;
    // The old call can only express these flags of `select_arg`: others keep the new call.
    word_t expressible = ~word_t{0};
    // Applied in this order, lowest argument first. A later move may overwrite a register that an
    // earlier one has already read, as linkat and renameat do with argument 2.
    Move moves[2] = {};
    Extra extra = Extra::NONE;
    // Flags that the call took later than the call itself: cleared at the entry on hosts older
    // than `flags_since`, and given to the new descriptors at the exit by queued fcntl calls.
    int32_t flags_since = 0;
    Reg flags_arg = SYSARG_NUM; // as the guest gave it; SYSARG_NUM: none
    // Bits of `flags_arg` to strip at the entry and to restore at the exit. fcntl leaves it 0,
    // because its close-on-exec request is a command and not a bit.
    word_t flags_mask = 0;
    // NONE also means that the exit has nothing to do, so derive_kompat_sysnums asks for no exit
    // stop.
    NewFds new_fds = NewFds::NONE;
    // Flags that a release may lack, refused with EINVAL.
    const FlagSince *known_flags = nullptr;
    size_t nb_known_flags = 0;
};

constexpr int32_t R16 = release(2, 6, 16);
constexpr int32_t R19 = release(2, 6, 19);
constexpr int32_t R22 = release(2, 6, 22);
constexpr int32_t R23 = release(2, 6, 23);
constexpr int32_t R24 = release(2, 6, 24);
constexpr int32_t R27 = release(2, 6, 27);
constexpr int32_t R28 = release(2, 6, 28);
constexpr int32_t R29 = release(2, 6, 29);

// Moves arguments `first` to `last` down by `by`: down(2, 4, 1) gives {2, 3, -1}, so arguments 2,
// 3 and 4 become 1, 2 and 3 and the directory descriptor in argument 1 is overwritten.
constexpr Move down(int first, int last, int by)
{
    return {static_cast<uint8_t>(first), static_cast<uint8_t>(last - first + 1),
            static_cast<int8_t>(-by)};
}

// The order of rows doesn't matter, since INDEX finds them by call, but a call may appear only
// once. openat shows both kinds of rule: for a guest promised 2.6.23 or later, a 2.6.15 host gets
// open instead, while a 2.6.18 host keeps openat and only loses O_CLOEXEC.
constexpr Row ROWS[] = {
    {.call = PR_accept4,
     .since = R28,
     .replacement = PR_accept,
     .flags_arg = SYSARG_4,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_dup3,
     .since = R27,
     .replacement = PR_dup2,
     .extra = Extra::SAME_FDS_REFUSED,
     .flags_arg = SYSARG_3,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::ARG2},
    {.call = PR_epoll_create1,
     .since = R27,
     .replacement = PR_epoll_create,
     .extra = Extra::EPOLL_SIZE,
     .flags_arg = SYSARG_1,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_epoll_pwait, .since = R19, .replacement = PR_epoll_wait},
    {.call = PR_eventfd2,
     .since = R27,
     .replacement = PR_eventfd,
     .extra = Extra::NO_SEMAPHORE,
     .flags_arg = SYSARG_2,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_faccessat, .since = R16, .replacement = PR_access, .moves = {down(2, 3, 1)}},
    {.call = PR_fchmodat, .since = R16, .replacement = PR_chmod, .moves = {down(2, 3, 1)}},
    {.call = PR_fchownat,
     .since = R16,
     .replacement = PR_chown,
     .flagged_replacement = PR_lchown,
     .select_arg = SYSARG_5,
     .select_flag = SYMLINK_NOFOLLOW,
     .moves = {down(2, 4, 1)}},
    {.call = PR_fcntl,
     .extra = Extra::DUPFD_CLOEXEC,
     .flags_since = R24,
     .new_fds = NewFds::RESULT},
    {.call = PR_fstatat64,
     .since = R16,
     .replacement = PR_stat64,
     .flagged_replacement = PR_lstat64,
     .select_arg = SYSARG_4,
     .select_flag = SYMLINK_NOFOLLOW,
     .expressible = SYMLINK_NOFOLLOW,
     .moves = {down(2, 3, 1)},
     .known_flags = STAT_FLAGS,
     .nb_known_flags = std::size(STAT_FLAGS)},
    {.call = PR_futex, .extra = Extra::PRIVATE_FUTEX, .flags_since = R22},
    {.call = PR_futimesat, .since = R16, .replacement = PR_utimes, .moves = {down(2, 3, 1)}},
    {.call = PR_inotify_init1,
     .since = R27,
     .replacement = PR_inotify_init,
     .flags_arg = SYSARG_1,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_linkat,
     .since = R16,
     .replacement = PR_link,
     .select_arg = SYSARG_5,
     .expressible = SYMLINK_FOLLOW,
     .moves = {down(2, 2, 1), down(4, 4, 2)}},
    {.call = PR_mkdirat, .since = R16, .replacement = PR_mkdir, .moves = {down(2, 3, 1)}},
    {.call = PR_mknodat, .since = R16, .replacement = PR_mknod, .moves = {down(2, 4, 1)}},
    {.call = PR_newfstatat,
     .since = R16,
     .replacement = PR_stat64,
     .flagged_replacement = PR_lstat64,
     .select_arg = SYSARG_4,
     .select_flag = SYMLINK_NOFOLLOW,
     .expressible = SYMLINK_NOFOLLOW,
     .moves = {down(2, 3, 1)},
     .known_flags = STAT_FLAGS,
     .nb_known_flags = std::size(STAT_FLAGS)},
    {.call = PR_open,
     .flags_since = R23,
     .flags_arg = SYSARG_2,
     .flags_mask = CLOEXEC,
     .new_fds = NewFds::RESULT},
    {.call = PR_openat,
     .since = R16,
     .replacement = PR_open,
     .moves = {down(2, 4, 1)},
     .flags_since = R23,
     .flags_arg = SYSARG_3,
     .flags_mask = CLOEXEC,
     .new_fds = NewFds::RESULT},
    {.call = PR_pipe2,
     .since = R27,
     .replacement = PR_pipe,
     .flags_arg = SYSARG_2,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::PAIR_AT_ARG1},
    {.call = PR_pselect6, .since = R16, .replacement = PR__newselect},
    {.call = PR_readlinkat, .since = R16, .replacement = PR_readlink, .moves = {down(2, 4, 1)}},
    {.call = PR_renameat,
     .since = R16,
     .replacement = PR_rename,
     .moves = {down(2, 2, 1), down(4, 4, 2)}},
    {.call = PR_signalfd4,
     .since = R27,
     .replacement = PR_signalfd,
     .extra = Extra::NO_FLAGS_ARG4,
     .flags_arg = SYSARG_4,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_socket,
     .flags_since = R27,
     .flags_arg = SYSARG_2,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_socketpair,
     .flags_since = R27,
     .flags_arg = SYSARG_2,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::PAIR_AT_ARG4},
    {.call = PR_symlinkat, .since = R16, .replacement = PR_symlink, .moves = {down(3, 3, 1)}},
    {.call = PR_timerfd_create,
     .flags_since = R27,
     .flags_arg = SYSARG_2,
     .flags_mask = FD_FLAGS,
     .new_fds = NewFds::RESULT},
    {.call = PR_unlinkat,
     .since = R16,
     .replacement = PR_unlink,
     .flagged_replacement = PR_rmdir,
     .select_arg = SYSARG_3,
     .select_flag = REMOVEDIR,
     .moves = {down(2, 2, 1)}},
};

// The calls of the identity and of the vector, which every host needs.
enum class IdentityCall : uint8_t { NONE, UNAME, SETHOSTNAME, SETDOMAINNAME, EXECVE };

struct IdentityRow {
    Sysnum call;
    IdentityCall what;
};

constexpr IdentityRow IDENTITY_ROWS[] = {
    {PR_uname, IdentityCall::UNAME},
    {PR_sethostname, IdentityCall::SETHOSTNAME},
    {PR_setdomainname, IdentityCall::SETDOMAINNAME},
    {PR_execve, IdentityCall::EXECVE},
    {PR_execveat, IdentityCall::EXECVE},
};

// Tables indexed by Sysnum, so that a lookup at each stop costs one array access instead of a
// search.
struct Index {
    std::array<int8_t, PR_NB_SYSNUM> row;
    std::array<IdentityCall, PR_NB_SYSNUM> identity;
};

constexpr Index INDEX = [] {
    Index index{};
    // -1 marks a call without a row, as 0 is the index of a real one. The identity table needs no
    // fill: its zero value is already NONE.
    index.row.fill(-1);
    // The index is stored in an int8_t, so ROWS can't grow past 128 entries without a wider type.
    for (size_t i = 0; i < std::size(ROWS); i++)
        index.row[ROWS[i].call] = static_cast<int8_t>(i);
    for (const IdentityRow &row : IDENTITY_ROWS)
        index.identity[row.call] = row.what;
    return index;
}();

// A second row for a call would silently replace the first in INDEX. A call in both tables would
// lose its exit_row, which kompat_callback runs only when the identity lookup gives NONE. The
// static_assert turns both into build errors.
constexpr bool each_call_has_one_row()
{
    std::array<bool, PR_NB_SYSNUM> seen{};
    for (const Row &row : ROWS) {
        if (seen[row.call])
            return false;
        seen[row.call] = true;
    }
    for (const IdentityRow &row : IDENTITY_ROWS) {
        if (seen[row.call])
            return false;
        seen[row.call] = true;
    }
    return true;
}
static_assert(each_call_has_one_row());

const Row *find_row(Sysnum sysnum)
{
    // The bounds are tested before INDEX is read, so that a number outside the table gives no row
    // instead of an access past the array.
    if (sysnum <= PR_void || sysnum >= PR_NB_SYSNUM || INDEX.row[sysnum] < 0)
        return nullptr;
    return &ROWS[INDEX.row[sysnum]];
}

IdentityCall find_identity_call(Sysnum sysnum)
{
    if (sysnum <= PR_void || sysnum >= PR_NB_SYSNUM)
        return IdentityCall::NONE;
    return INDEX.identity[sysnum];
}

// The host lacks what the guest was promised.
bool is_missing(const KernelCompat *config, int32_t since)
{
    // An unknown host release is 0, older than any `since`, so the emulated release alone decides.
    // With a 2.6.18 host and a guest promised 3.2, accept4 (2.6.28) is missing; promised 2.6.20,
    // it isn't, and the call is left to the kernel.
    return since != 0 && config->host_release < since && config->emulated_release >= since;
}

bool is_native(Sysnum sysnum)
{
    // detranslate_sysnum gives -1 for a call that has no number in the native ABI: such a call
    // can't be put in place of another.
    return sysnum != PR_void && detranslate_sysnum(ABI_NATIVE, sysnum) != static_cast<word_t>(-1);
}

// Whether the rewrite of `row` can happen on this host, for some arguments.
bool can_rewrite(const KernelCompat *config, const Row &row)
{
    // Either replacement is enough here, because the arguments that choose between them are known
    // only at the entry; modify_syscall checks the chosen one again.
    return is_missing(config, row.since) &&
           (is_native(row.replacement) || is_native(row.flagged_replacement));
}

bool clears_flags(const KernelCompat *config, const Row &row)
{
    // Unlike the other rules, this one needs a known host release: with host_release 0 the private
    // flag reaches the kernel unchanged.
    if (row.extra == Extra::PRIVATE_FUTEX)
        return config->host_release != 0 && is_missing(config, row.flags_since);
    return is_missing(config, row.flags_since);
}

word_t refused_flags(const KernelCompat *config, const Row &row)
{
    // Depends on the emulated release alone, so a recent host refuses these flags too when the
    // guest was promised an older kernel.
    word_t refused = 0;
    for (size_t i = 0; i < row.nb_known_flags; i++) {
        if (row.known_flags[i].since > config->emulated_release)
            refused |= row.known_flags[i].flag;
    }
    return refused;
}

word_t current_arg(const Tracee *tracee, int number)
{
    // `number` counts from 1 to 6. CURRENT follows the moves already made, whereas original_arg
    // keeps what the guest passed.
    return peek_reg(tracee, CURRENT, static_cast<Reg>(SYSARG_1 + number - 1));
}

word_t original_arg(const Tracee *tracee, Reg reg)
{
    return peek_reg(tracee, ORIGINAL, reg);
}

long kernel_result(const Tracee *tracee)
{
    return static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
}

void set_result(Tracee *tracee, long result)
{
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(result));
}

// Applies one rewrite: the call becomes `replacement` with its arguments moved down.
bool modify_syscall(Tracee *tracee, const KernelCompat *config, const Row &row, Sysnum replacement)
{
    OVRIN_ASSERT(config != NULL);
    // Both tests come before the first register is written: when this returns false, the guest's
    // call is intact.
    if (!is_missing(config, row.since) || !is_native(replacement))
        return false;
    set_sysnum(tracee, replacement);
    for (const Move &move : row.moves) {
        // Ascending order matters: with down(2, 4, 1), argument 2 is copied into 1 before argument
        // 3 overwrites 2. The other way round, one value would spread over the rest.
        for (int i = 0; i < move.count; i++) {
            int from = move.first_arg + i;
            poke_reg(tracee, static_cast<Reg>(SYSARG_1 + from - 1 + move.delta),
                     current_arg(tracee, from));
        }
    }
    return true;
}

// Where argument `arg` of the guest's call stands once the rewrite moved the arguments.
Reg moved_position(const Row &row, Reg arg, bool rewritten)
{
    if (!rewritten)
        return arg;
    // For openat the flags are argument 3, inside the move {2, 3, -1}, so after the rewrite to
    // open they stand in argument 2. Clearing bits in the old position would hit the mode instead.
    int number = arg - SYSARG_1 + 1;
    for (const Move &move : row.moves) {
        if (number >= move.first_arg && number < move.first_arg + move.count)
            return static_cast<Reg>(arg + move.delta);
    }
    return arg;
}

// One flag for the whole tracer, so the warning appears once and not at each futex call of each
// guest process.
bool private_futex_warned = false;

// Returns 0 to let the call go on, possibly changed, or a negative errno value to refuse it. The
// refusals that don't depend on a rewrite come first, then the rewrite, then the stripping of
// flags, which needs to know where the rewrite left them.
int enter_row(Tracee *tracee, const KernelCompat *config, const Row &row)
{
    // Tested on the guest's own flags, before a rewrite could drop them without a trace.
    word_t refused = refused_flags(config, row);
    if (refused != 0 && (original_arg(tracee, row.select_arg) & refused) != 0)
        return -EINVAL;
    // dup2 succeeds and does nothing when both descriptors are equal, where dup3 must fail with
    // EINVAL; after the rewrite the kernel would no longer report it.
    if (row.extra == Extra::SAME_FDS_REFUSED && current_arg(tracee, 1) == current_arg(tracee, 2))
        return -EINVAL;

    bool rewritten = false;
    // A flag that the old call has no way to carry keeps the new call, and the host kernel answers
    // it. linkat with 0x1000 has a bit outside SYMLINK_FOLLOW (0x400) and is left alone; with 0 or
    // 0x400 it may become link.
    if (row.replacement != PR_void &&
        (original_arg(tracee, row.select_arg) & ~row.expressible) == 0) {
        bool flagged =
            row.select_flag != 0 && (original_arg(tracee, row.select_arg) & row.select_flag) != 0;
        rewritten = modify_syscall(tracee, config, row,
                                   flagged ? row.flagged_replacement : row.replacement);
    }
    if (rewritten) {
        switch (row.extra) {
        case Extra::EPOLL_SIZE:
            // Argument 1 held the flags of epoll_create1, often 0, and would now be read as the
            // size, which must be positive. The exit still finds the flags in the original
            // registers.
            poke_reg(tracee, SYSARG_1, 1);
            break;
        case Extra::NO_SEMAPHORE:
            // The old eventfd takes no flags, so it would quietly create an ordinary counter
            // instead of a semaphore.
            if ((current_arg(tracee, 2) & EFD_SEMAPHORE_FLAG) != 0)
                return -EINVAL;
            break;
        case Extra::NO_FLAGS_ARG4:
            poke_reg(tracee, SYSARG_4, 0);
            break;
        default:
            break;
        }
    }

    // Rows without `flags_since` stop here even when rewritten: their flags need no stripping, or
    // were dealt with in the switch above.
    if (!clears_flags(config, row))
        return 0;
    switch (row.extra) {
    case Extra::DUPFD_CLOEXEC:
        // The lowest acceptable descriptor stays in argument 3, which both commands read the same
        // way; exit_row then sets close-on-exec on the copy.
        if (original_arg(tracee, SYSARG_2) == DUPFD_CLOEXEC)
            poke_reg(tracee, SYSARG_2, DUPFD);
        break;
    case Extra::PRIVATE_FUTEX:
        if ((current_arg(tracee, 2) & FUTEX_PRIVATE) == 0)
            break;
        if (!private_futex_warned) {
            private_futex_warned = true;
            note(tracee, WARNING, USER,
                 "kompat: this kernel doesn't support private futexes and Ovrin can't emulate "
                 "them.  Expect some troubles...");
        }
        // Only the private bit goes and the operation stays: 0x81 becomes 0x01. A shared futex
        // also works between the threads of one process.
        poke_reg(tracee, SYSARG_2, current_arg(tracee, 2) & ~FUTEX_PRIVATE);
        break;
    default: {
        // Masks the value now in the register instead of the guest's original one, so that a
        // change made to it earlier in this stop survives.
        Reg flags = moved_position(row, row.flags_arg, rewritten);
        poke_reg(tracee, flags, peek_reg(tracee, CURRENT, flags) & ~row.flags_mask);
        break;
    }
    }
    return 0;
}

// Gives the new descriptor `fd` the flags of `flags` that the older call could not set.
void emulate_fd_flags(Tracee *tracee, word_t fd, word_t flags, word_t mask, bool *queued)
{
    // `queued` is set only when a call was really registered, and is never reset here, so that one
    // flag can gather the outcome for both descriptors of a pair.
    if ((flags & mask & CLOEXEC) != 0 &&
        register_chained_syscall(tracee, PR_fcntl, fd, F_SETFD, FD_CLOEXEC, 0, 0, 0) == 0)
        *queued = true;
    if ((flags & mask & NONBLOCK) != 0 &&
        register_chained_syscall(tracee, PR_fcntl, fd, F_SETFL, O_NONBLOCK, 0, 0, 0) == 0)
        *queued = true;
}

// Runs at the exit of a call with a row. It acts only if the entry rewrote the call or stripped
// flags, and only if the guest had asked for one of those flags.
void exit_row(Tracee *tracee, const KernelCompat *config, const Row &row)
{
    long result = kernel_result(tracee);
    // A failed call created no descriptor.
    if (result < 0 || row.new_fds == NewFds::NONE)
        return;
    // The entry leaves no note of its decision, so it is read back from the modified call number:
    // one of the row's replacements there means that the rewrite took place.
    Sysnum modified = get_sysnum(tracee, MODIFIED);
    bool rewritten = row.replacement != PR_void && modified != row.call &&
                     (modified == row.replacement || modified == row.flagged_replacement);
    if (!rewritten && !clears_flags(config, row))
        return;

    // The original registers still hold the flags that the entry removed. For fcntl, the command
    // F_DUPFD_CLOEXEC is turned into the CLOEXEC bit here, so that the code below treats it like
    // any other row.
    word_t flags = row.extra == Extra::DUPFD_CLOEXEC
                       ? (original_arg(tracee, SYSARG_2) == DUPFD_CLOEXEC ? CLOEXEC : 0)
                       : original_arg(tracee, row.flags_arg);
    word_t mask = row.extra == Extra::DUPFD_CLOEXEC ? CLOEXEC : row.flags_mask;
    if ((flags & mask) == 0)
        return;

    // The chained fcntl calls return 0 on success, but the guest must see the first result. If
    // accept4 gave descriptor 5, the 5 is forced as the final result, provided that a call was
    // queued.
    bool queued = false;
    switch (row.new_fds) {
    case NewFds::RESULT:
        emulate_fd_flags(tracee, static_cast<word_t>(result), flags, mask, &queued);
        break;
    case NewFds::ARG2:
        // dup3 names its new descriptor itself, and its row has no moves, so the guest's argument
        // 2 is still the right one.
        emulate_fd_flags(tracee, original_arg(tracee, SYSARG_2), flags, mask, &queued);
        break;
    case NewFds::PAIR_AT_ARG1:
    case NewFds::PAIR_AT_ARG4: {
        Reg array = row.new_fds == NewFds::PAIR_AT_ARG1 ? SYSARG_1 : SYSARG_4;
        // The kernel writes a pair as two 32-bit ints whatever the word size, so they are read as
        // such and then widened without sign.
        int32_t fds[2];
        if (read_data(tracee, fds, peek_reg(tracee, MODIFIED, array), sizeof(fds)) < 0)
            return;
        for (int32_t fd : fds)
            emulate_fd_flags(tracee, static_cast<uint32_t>(fd), flags, mask, &queued);
        break;
    }
    case NewFds::NONE:
        break;
    }
    // A result forced without a chain would stay pending for the next one.
    if (queued)
        force_chain_final_result(tracee, static_cast<word_t>(result));
}

// Whether the guest is told that its sethostname or setdomainname succeeded: by the kernel, or
// by a fake root that the kernel refused (whichever extension hears of the call first).
bool succeeded_for_guest(const Tracee *tracee, long result)
{
    if (result >= 0)
        return true;
    // Other errors, such as EINVAL or EFAULT, are real faults in the guest's arguments, which even
    // root would get.
    if (result != -EPERM && result != -EACCES)
        return false;
    const FakeIdentity *identity = get_fake_identity(tracee);
    return identity != nullptr && identity->user.effective == 0;
}

// `field` is nodename or domainname in the shared config, so the new name shows in the next uname
// of every guest process. It is written only after the whole name was read.
void exit_set_name(Tracee *tracee, char *field)
{
    if (!succeeded_for_guest(tracee, kernel_result(tracee)))
        return;
    // The kernel reads an int.
    int32_t length = static_cast<int32_t>(original_arg(tracee, SYSARG_2));
    // At most 64 bytes, which leaves room for the terminating null in a field of 65. This check
    // also covers the case where the kernel stopped at the permission and never looked at the
    // length.
    if (length < 0 || length > UTS_FIELD_SIZE - 1) {
        set_result(tracee, -EINVAL);
        return;
    }
    // The zeroed buffer terminates the name, which the guest passes without a null, and copying
    // all 65 bytes wipes the tail of a longer earlier name.
    char name[UTS_FIELD_SIZE] = {};
    int status = read_data(tracee, name, original_arg(tracee, SYSARG_1), length);
    if (status < 0) {
        set_result(tracee, status);
        return;
    }
    memcpy(field, name, UTS_FIELD_SIZE);
}

void exit_uname(Tracee *tracee, const KernelCompat *config)
{
    if (kernel_result(tracee) < 0)
        return;
    // Replaces the host's answer as a whole, all six fields, once the kernel has accepted the
    // buffer.
    int status =
        write_data(tracee, original_arg(tracee, SYSARG_1), &config->identity, sizeof(UtsIdentity));
    if (status < 0)
        set_result(tracee, status);
}

// The vector grows by one entry, and the 16 random bytes it points at go where its terminator
// was: the stack below it moves down by twice an entry, which keeps its alignment.
void add_random_entry(Tracee *tracee, ElfAuxVector **vectors, word_t address)
{
    size_t count = talloc_get_size(*vectors) / sizeof(ElfAuxVector);
    // With 20 entries of 16 bytes at A, `end` is A + 320 and the random bytes go to A + 304. The
    // new vector has 21 entries, 336 bytes, starts at A - 32 and so ends exactly at A + 304.
    word_t end = address + count * sizeof(ElfAuxVector);
    constexpr word_t SHIFT = 2 * sizeof(ElfAuxVector);
    word_t random_address = end - sizeof(ElfAuxVector);

    unsigned char random[16];
    // Drawn before anything is written to the guest, so a failure here leaves its stack as the
    // kernel built it.
    if (getrandom(random, sizeof(random), 0) != sizeof(random))
        return;
    word_t stack_pointer = peek_reg(tracee, CURRENT, STACK_POINTER);
    // The vector lies above the stack pointer, past argc, the arguments and the environment. A
    // distance that is negative or beyond 64 MiB can't be this layout, and would ask for a huge
    // copy.
    if (address < stack_pointer || address - stack_pointer > 64 * 1024 * 1024)
        return;
    word_t size = address - stack_pointer;
    // Holds argc and the pointers to the arguments and environment. They can be moved as they are,
    // because the strings they point at lie above the vector and stay in place.
    void *block = talloc_size(tracee->ctx, size);
    if (block == nullptr || add_elf_aux_vector(vectors, AT_RANDOM, random_address) < 0 ||
        read_data(tracee, block, stack_pointer, size) < 0 ||
        write_data(tracee, stack_pointer - SHIFT, block, size) < 0)
        return;
    // Moved only once the copy is in place: from here on the program finds argc at the lowered
    // address.
    poke_reg(tracee, STACK_POINTER, stack_pointer - SHIFT);
    if (push_elf_aux_vectors(tracee, *vectors, address - SHIFT) == 0)
        write_data(tracee, random_address, random, sizeof(random));
}

void adjust_aux_vector(Tracee *tracee, const KernelCompat *config)
{
    // A failed execve leaves the old program running, and its vector must not be touched.
    if (kernel_result(tracee) < 0)
        return;
    word_t address = get_elf_aux_vectors_address(tracee);
    if (address == 0)
        return;
    ElfAuxVector *vectors = fetch_elf_aux_vectors(tracee, address);
    if (vectors == nullptr)
        return;
    // The array carries no count of its own; its talloc size gives it, terminator included.
    size_t count = talloc_get_size(vectors) / sizeof(ElfAuxVector);
    for (size_t i = 0; i < count; i++) {
        ElfAuxVector &entry = vectors[i];
        if (entry.type == AT_SYSINFO || entry.type == AT_SYSINFO_EHDR) {
            // Hides the host's vDSO, so the C library falls back to real system calls, which can
            // be intercepted. AT_IGNORE keeps the entry's place, so the vector keeps its length
            // and can be written back where it was.
            entry = {AT_IGNORE, 0};
        } else if (entry.type == AT_HWCAP && config->hwcap != static_cast<word_t>(-1)) {
            entry.value = config->hwcap;
        } else if (entry.type == AT_RANDOM && config->host_release != 0) {
            // The kernel has already supplied its random bytes, so none are added; the changes
            // made so far are written back below.
            break;
        } else if (entry.type == AT_NULL) {
            // Reached when no AT_RANDOM entry ended the scan. A guest promised 2.6.29 or later may
            // count on those bytes, so they are added. add_random_entry writes the longer vector
            // itself, at its lowered address, hence the return.
            if (is_missing(config, R29)) {
                add_random_entry(tracee, &vectors, address);
                return;
            }
            break;
        }
    }
    push_elf_aux_vectors(tracee, vectors, address);
}

void copy_field(char *field, const char *text, size_t length)
{
    // Text longer than 64 bytes is cut, so that the null always fits. `length` is passed because a
    // field inside the option's text ends at a backslash, not at a null.
    size_t kept = length < UTS_FIELD_SIZE - 1 ? length : UTS_FIELD_SIZE - 1;
    memcpy(field, text, kept);
    field[kept] = '\0';
}

int initialize(Extension *extension, const char *text)
{
    OVRIN_ASSERT(text != NULL);
    auto *config = new_zeroed<KernelCompat>(extension, "Config");
    if (config == nullptr)
        return -1;
    struct utsname host;
    if (uname(&host) == 0) {
        static_assert(sizeof(struct utsname) == sizeof(UtsIdentity));
        // The host's identity is the starting point: an option that gives only a release leaves
        // the other five fields as the host has them.
        memcpy(&config->identity, &host, sizeof(UtsIdentity));
        if (getenv("OVRIN_FORCE_KOMPAT") == nullptr)
            config->host_release = release_number(host.release);
    }
    if (parse_utsname(config, text) < 0 || derive_kompat_sysnums(config, config) < 0) {
        talloc_free(config);
        return -1;
    }
    // Set only after everything succeeded; until then the callback sees a null config and does
    // nothing.
    extension->config = config;
    extension->filtered_sysnums = config->sysnums;
    return 0;
}

} // namespace

int32_t release_number(const char *text)
{
    // "5.10.0-8-amd64" gives 5, 10 and 0, stopping at the '-': 327680 + 2560 = 330240. "3.4" stops
    // after two parts and the third stays 0.
    uint32_t parts[3] = {};
    const char *cursor = text;
    for (int i = 0; i < 3; i++) {
        char *end;
        parts[i] = static_cast<uint32_t>(strtoul(cursor, &end, 10));
        if (*end != '.')
            break;
        cursor = end + 1;
    }
    return static_cast<int32_t>((parts[0] << 16) + (parts[1] << 8) + parts[2]);
}

int parse_utsname(KernelCompat *config, const char *text)
{
    // Stays so for the short form, which has no hwcap; adjust_aux_vector then keeps the host's
    // value.
    config->hwcap = static_cast<word_t>(-1);
    if (text[0] != '\\') {
        copy_field(config->identity.release, text, strlen(text));
        config->emulated_release = release_number(config->identity.release);
        return 0;
    }

    static constexpr const char *NAMES[UTS_FIELDS] = {"sysname", "nodename", "release",
                                                      "version", "machine",  "domainname"};
    // Must keep the order of NAMES, which is also the order of the fields in the text. An error in
    // a later field leaves the earlier ones overwritten; initialize then discards the whole
    // config.
    char *fields[UTS_FIELDS] = {config->identity.sysname, config->identity.nodename,
                                config->identity.release, config->identity.version,
                                config->identity.machine, config->identity.domainname};
    const char *cursor = text + 1;
    for (int i = 0; i < UTS_FIELDS; i++) {
        const char *end = strchr(cursor, '\\');
        if (end == nullptr) {
            note(nullptr, ERROR, USER, "can't find %s field in '%s'", NAMES[i], text);
            return -1;
        }
        copy_field(fields[i], cursor, static_cast<size_t>(end - cursor));
        cursor = end + 1;
    }
    char *end;
    // strtol reports an overflow only through errno and doesn't clear it on success, so an old
    // value would look like an error.
    errno = 0;
    long hwcap = strtol(cursor, &end, 16);
    if (errno != 0 || *end != '\\') {
        note(nullptr, ERROR, USER, "can't find hwcap field in '%s'", text);
        return -1;
    }
    // A hwcap of -1 in the text equals the "leave it alone" value, so the full form can keep the
    // host's too.
    config->hwcap = static_cast<word_t>(hwcap);
    config->emulated_release = release_number(config->identity.release);
    return 0;
}

int derive_kompat_sysnums(KernelCompat *config, const void *owner)
{
    // Room for every row of both tables and the PR_void entry that ends the list, so `count` needs
    // no check.
    constexpr size_t MAX = std::size(ROWS) + std::size(IDENTITY_ROWS) + 1;
    auto *list = new_zeroed_array<SysnumFilterEntry>(owner, MAX, "SysnumFilterEntry");
    if (list == nullptr)
        return -ENOMEM;
    size_t count = 0;
    for (const Row &row : ROWS) {
        bool rewrite = can_rewrite(config, row);
        bool flags = clears_flags(config, row);
        word_t refused = refused_flags(config, row);
        // On a recent host most rows end here, and their calls then run without a stop on behalf
        // of this extension.
        if (!rewrite && !flags && refused == 0)
            continue;
        SysnumFilterEntry &entry = list[count++];
        entry.sysnum = row.call;
        entry.flags = row.new_fds != NewFds::NONE ? NEEDS_SYSEXIT : 0;
        // The filter refuses the flags itself: the call needs no stop for them.
        if (!rewrite && !flags)
            entry.flags = REFUSAL_ONLY;
        // Counted from 1: SYSARG_4 gives 4. It has a meaning only when `refused_bits` isn't 0.
        entry.refused_arg = static_cast<word_t>(row.select_arg - SYSARG_1 + 1);
        entry.refused_bits = refused;
    }
    // Added whatever the releases: the identity must be answered and the vector adjusted even when
    // the host lacks nothing.
    for (const IdentityRow &row : IDENTITY_ROWS)
        list[count++] = {static_cast<word_t>(row.call), NEEDS_SYSEXIT};
    list[count] = {PR_void, 0};
    // The old list goes only once the new one is complete, so running out of memory keeps it. A
    // pointer copied from config->sysnums earlier is stale after this, which is why initialize
    // takes its copy last.
    talloc_free(config->sysnums);
    config->sysnums = list;
    return 0;
}

int kompat_callback(Extension *extension, ExtEvent event, word_t data1, word_t)
{
    switch (event) {
    case EXTENSION_INIT:
        return initialize(extension, reinterpret_cast<const char *>(data1));
    case INHERIT_ASK_PARENT:
        return 0;
    case SYSENTER_END:
    case SYSEXIT_START:
    case SYSEXIT_END:
        break;
    default:
        return 0;
    }
    if (extension->config == nullptr)
        return 0;
    auto *config = fetch_named<KernelCompat>(extension->config, "Config");
    Tracee *tracee = extension_tracee(extension);
    // The original number, since after a rewrite the current one is that of the older call, which
    // may have another row or none.
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);

    if (event == SYSENTER_END) {
        const Row *row = find_row(sysnum);
        // A negative `data1` is an error already set for this call: there is nothing left to
        // rewrite.
        if (row == nullptr || static_cast<long>(data1) < 0)
            return 0;
        int status = enter_row(tracee, config, *row);
        // The exit has work only where the flags were taken away.
        if (status == 0 && row->new_fds != NewFds::NONE && is_at_syscall_entry(tracee) &&
            (get_sysnum(tracee, CURRENT) != sysnum || clears_flags(config, *row)))
            want_exit_stop(tracee);
        return status;
    }

    IdentityCall identity = find_identity_call(sysnum);
    // The vector is adjusted at the start of the exit, the other results at its end, so each event
    // must ignore the calls of the other.
    if (event == SYSEXIT_START) {
        if (identity == IdentityCall::EXECVE)
            adjust_aux_vector(tracee, config);
        return 0;
    }
    switch (identity) {
    case IdentityCall::UNAME:
        exit_uname(tracee, config);
        break;
    case IdentityCall::SETHOSTNAME:
        exit_set_name(tracee, config->identity.nodename);
        break;
    case IdentityCall::SETDOMAINNAME:
        exit_set_name(tracee, config->identity.domainname);
        break;
    case IdentityCall::EXECVE:
        break;
    case IdentityCall::NONE: {
        const Row *row = find_row(sysnum);
        if (row != nullptr)
            exit_row(tracee, config, *row);
        break;
    }
    }
    return 0;
}
