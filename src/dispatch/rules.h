#pragma once

// The per-call entry and exit rules: which arguments are paths, which descriptor they are
// relative to, whether their final symbolic link is followed, and which calls the tracer
// answers or finishes itself.

#include <initializer_list>
#include <optional>
#include <sys/wait.h>

#include "arch/arch.h"
#include "arch/sysnum.h"
#include "path/path.h"
#include "syscall/syscall.h"

struct Tracee;

// How the final symbolic link of a path argument is treated.
enum FinalLink : uint8_t {
    FOLLOW_FINAL = 0,
    KEEP_FINAL,
    // Kept when the flags argument has `flag` (AT_SYMLINK_NOFOLLOW and the like).
    KEEP_FINAL_WITH_FLAG,
    // Followed only when the flags argument has `flag` (linkat's AT_SYMLINK_FOLLOW).
    FOLLOW_FINAL_WITH_FLAG,
    // Kept with O_NOFOLLOW, or with O_CREAT and O_EXCL together.
    OPEN_FLAGS,
    // The name that the call creates, removes or renames, as written: never followed, and a
    // trailing slash, "." or ".." are the kernel's to judge.
    NAME_FINAL,
};

// Where the flags argument is read.
enum FlagsSource : uint8_t {
    FLAGS_IN_REGISTER = 0,
    // The first word of the structure that the register points at (openat2's open_how).
    FLAGS_IN_MEMORY,
};

// The selector meaning "no register": a path relative to the working directory, or no more
// path arguments.
constexpr Reg NO_REG = NB_REG;

struct PathArgRule {
    Reg path = NO_REG;
    Reg dir_fd = NO_REG;
    FinalLink final_link = FOLLOW_FINAL;
    Reg flags = NO_REG;
    FlagsSource flags_source = FLAGS_IN_REGISTER;
    word_t flag = 0;
    // Translated only when it starts with "." or "/": mount's source may name a device or a
    // file-system type rather than a file.
    bool only_if_path_like = false;
};

// Handlers of the calls that need more than their path arguments translated. An entry
// handler's result is the entry status; setting *skip_end returns it without the
// SYSENTER_END broadcast.
using EntryHandler = int (*)(Tracee *tracee, bool *skip_end);
// An exit handler's value, if any, becomes the call's result.
using ExitHandler = std::optional<long> (*)(Tracee *tracee);

// The one argument that tells whether the tracer has work for a call: the seccomp filter lets
// the call run without a stop when it says no. The test and its opposite are both exact, so
// that the filter can answer every value.
enum ArgTest : uint8_t {
    TRACED_ALWAYS = 0,
    TRACED_IF_NOT_ZERO, // a pointer to data the tracer acts on
    TRACED_IF_FLAG,     // any of the bits of `flag` in a flags argument
    TRACED_IF_ONE_OF,   // a few options of a request number: values below 64, the bits of `flag`
};

struct TraceCondition {
    ArgTest test = TRACED_ALWAYS;
    Reg arg = NO_REG;
    word_t flag = 0;
};

constexpr bool operator==(const TraceCondition &a, const TraceCondition &b)
{
    return a.test == b.test && a.arg == b.arg && a.flag == b.flag;
}

// The condition of TRACED_IF_ONE_OF for these values.
constexpr TraceCondition traced_if_one_of(Reg arg, std::initializer_list<word_t> values)
{
    word_t mask = 0;
    for (word_t value : values)
        mask |= word_t{1} << value;
    return {TRACED_IF_ONE_OF, arg, mask};
}

// Whether an argument of value `value` meets `condition`.
constexpr bool meets_trace_condition(const TraceCondition &condition, word_t value)
{
    switch (condition.test) {
    case TRACED_ALWAYS:
        return true;
    case TRACED_IF_NOT_ZERO:
        return value != 0;
    case TRACED_IF_FLAG:
        return (value & condition.flag) != 0;
    case TRACED_IF_ONE_OF:
        return value < 64 && ((condition.flag >> value) & 1) != 0;
    }
    return true;
}

// A wait that the tracer has work for, whatever process makes it: one that asks for continued
// children (they run past their stops first), and one that must not return before the tracer
// has collected the ends of the children (WNOHANG: a blocking wait simply lasts until then). A
// ptracer's waits are all seen, as it is traced fully.
constexpr TraceCondition WAIT_WITH_WORK = {TRACED_IF_FLAG, SYSARG_3, WCONTINUED | WNOHANG};
constexpr TraceCondition WAITID_WITH_WORK = {TRACED_IF_FLAG, SYSARG_4, WNOHANG};

// When the exit of a call with an exit rule needs a stop.
enum ExitStop : uint8_t {
    EXIT_STOP_ALWAYS = 0,
    // Only when its entry asks for it (want_exit_stop): the entry answers the other cases.
    EXIT_STOP_WHEN_ASKED,
};

struct EntryRule {
    PathArgRule args[MAX_PATH_ARGS];
    // Set for the special calls; it translates the path arguments, if any, itself.
    EntryHandler handler;
    // The tracer can't translate the call (the kernel would reach paths by itself): it fails
    // with ENOSYS, as on a kernel without it, so that programs fall back to calls it translates.
    bool refused;
    TraceCondition traced_when;
};

// The entry rule of `sysnum`, or null for a call that goes to the kernel untouched.
const EntryRule *find_entry_rule(Sysnum sysnum);

// Whether a call is refused with ENOSYS at its entry: one whose rule says so, and every native
// number that the list does not name (holes, numbers past the last call, the x32 range). The
// kernel reads only the low 32 bits of the number, so only they are looked at. A seccomp filter
// refuses the same numbers.
bool is_refused_call(Sysnum sysnum);
bool is_refused_native_sysnum(const Sysnums &sysnums, word_t native);
ExitHandler find_exit_rule(Sysnum sysnum);
ExitStop find_exit_stop(Sysnum sysnum);
// When the exit rule of `sysnum` has work; always for a call without an exit rule.
TraceCondition find_exit_condition(Sysnum sysnum);

// Whether the final link of `arg` is followed, given the value of its flags argument.
bool follows_final_link(const PathArgRule &arg, word_t flags);
// What the final component of `arg` names, given the value of its flags argument.
FinalName final_name(const PathArgRule &arg, word_t flags);
