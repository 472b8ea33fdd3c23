#pragma once

// One traced process or thread, and the global list of them.

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "arch/arch.h"
#include "common/types.h"

struct Bindings;
struct Extensions;
struct LoadInfo;
struct ChainedSyscalls;

enum RegVersion : int {
    CURRENT = 0,
    ORIGINAL = 1,
    MODIFIED = 2,
    ORIGINAL_SECCOMP_REWRITE = 3,
    NB_REG_VERSION = 4,
};

struct RegBlock {
    word_t words[MAX_REG_WORDS];
};

// The ptrace request that restarts a stopped tracee, NO_RESTART until the stop's handling
// chose one. A guest ptracer's step (PTRACE_SINGLESTEP, PTRACE_SINGLEBLOCK) is passed as asked.
enum RestartRequest : int {
    NO_RESTART = 0,
    RESTART_CONT = PTRACE_CONT,
    RESTART_SYSCALL = PTRACE_SYSCALL,
    RESTART_LISTEN = PTRACE_LISTEN,
};

// Where a tracee is in its system call, for the next system-call stop.
enum SyscallPhase : int {
    BEFORE_SYSCALL_ENTRY, // the next system-call stop is an entry
    IN_TRANSLATED_SYSCALL,
    IN_CANCELLED_SYSCALL, // cancelled at its entry: the exit gives its result
};

enum SigstopState : int { SIGSTOP_IGNORED = 0, SIGSTOP_ALLOWED = 1, SIGSTOP_PENDING = 2 };
enum SeccompState : int { SECCOMP_DISABLED = 0, SECCOMP_DISABLING = 1, SECCOMP_ENABLED = 2 };
enum SysnumWorkaroundState : int {
    SYSNUM_WORKAROUND_INACTIVE = 0,
    SYSNUM_WORKAROUND_FAULTY_CALL = 1,
    SYSNUM_WORKAROUND_REPLACEMENT_CALL = 2,
};
enum WaitsIn : int { WAITS_IN_NONE = 0, WAITS_IN_KERNEL = 1, WAITS_IN_OVRIN = 2 };

// Working directory and binding lists; shared between threads created with CLONE_FS.
struct FileSystemNameSpace {
    struct {
        Bindings *pending;
        Bindings *guest;
        Bindings *host;
    } bindings;
    char *cwd; // "$cwd": the guest working directory
    // The directory that `cwd` named when it was set, to tell when it no longer does (renamed
    // or removed by anyone): the kernel's working directory of the tracees is then the truth.
    struct {
        dev_t dev;
        ino_t ino;
        bool known;
        bool lost; // it has no guest path any more (removed, or moved out of the guest's view)
    } cwd_identity;
};

// The emulated program break of one address space.
struct Heap {
    word_t base;
    word_t size;
    bool disabled;
    // The base that the loader readied a heap for (the page below it is mapped, and the
    // reserve above it), or 0: the first query of the break maps a heap of its own.
    word_t prepared;
    // The guest's PR_SET_DUMPABLE 0, which the kernel never sees; like the break, it belongs
    // to the address space (threads share it, fork copies it, execve ends it).
    bool undumpable;
    // How far above `base` the heap's mapping reaches: at least to the page of the break. The
    // pages above that page were never below a break, so they are still the zeros a growth
    // must give.
    word_t mapped;
};

// The files that the loader of a new program is still to open, by the address of the host path
// that its script gives for each.
struct LoaderOpens {
    unsigned count;
    unsigned done;
    word_t paths[2];
};

// What the entry of the current call leaves for its exit. It stays in the tracer: between the
// two stops another guest thread can rewrite the tracee's memory, so the exit reads back nothing
// that the entry wrote there.
enum DeferredFailure : uint8_t {
    NOT_DEFERRED = 0,
    FAILURE_DEFERRED, // until the seccomp stop of the tracer's filter
    DEFERRED_VOIDED,  // voided there: the exit gives the entry's error
};

struct CallRecord {
    // Host paths of the translated path arguments, by their place in the call's rule; kept for
    // calls with an exit rule only ("$host", children of the tracee).
    char *host_paths[2];
    // The guest's buffer for a socket address that the kernel returns, its capacity, and
    // where the kernel writes the address's length, as the entry read them.
    word_t address_buffer;
    long address_capacity;
    word_t address_length;
    // Where the kernel writes that address and its length instead; 0 when it writes them into
    // the guest's buffer.
    word_t address_room;
    word_t address_room_length;
    // recvmsg: the copy of the guest's message header that the kernel gets, 0 when none.
    word_t message_copy;
    // bind: the name as the guest gave it and as the kernel gets it (children of the tracee).
    char *bound_guest_name;
    char *bound_host_name;
    // The same for each message of recvmmsg (a child of the tracee).
    // The buffer's bytes before the call, that the kernel's longer host name overwrote.
    struct ReturnedAddress {
        word_t buffer;
        long capacity;
        word_t length;
        unsigned char original[128];
    } * message_addresses;
    word_t nb_message_addresses;
    // Where the entry put a translated copy of sendmmsg's messages, whose lengths the kernel
    // writes there and the exit hands on to the guest's array; 0 when it made none.
    word_t messages_copy;
    // clone and clone3 flags as the entry read them. When `clone3_flags_address` is set, the
    // entry cleared CLONE_UNTRACED in the guest's structure there, and the exit puts it back.
    word_t clone_flags;
    word_t clone3_flags_address;
    // A file that the kernel opens in place of the guest's (a child of the tracee, removed with
    // its name).
    char *substitute_file;
    // A call failed at its entry stop that went on to the filters as it was made.
    DeferredFailure deferred_failure;
};

// What the loader put in the auxiliary vector of the program, in place of the kernel's values
// for the loader itself.
struct ProgramAuxv {
    word_t phdr;
    word_t phent;
    word_t phnum;
    word_t entry;
    word_t base; // the interpreter's, 0 without one
    bool known;  // a program was loaded
};

struct KeptEvent {
    int value;
    bool pending;
};

struct Tracee {
    struct {
        Tracee *next;
        Tracee **pprev;
    } link;
    pid_t pid;
    pid_t indexed_pid; // the key of this record in the tracer's index by pid, 0 when none
    uint64_t serial;   // from 1 in order of creation: the "vpid" of messages
    bool running;
    bool listening; // in a group-stop that the tracer listens to
    bool terminated;
    bool kill_on_exit;
    Tracee *parent;
    bool created_as_thread;
    // In a mount namespace of its own (or maybe so: it asked for one), where its mounts are
    // not the tracer's.
    bool own_mount_ns;
    // The parent that a vfork holds blocked while this child runs in its address space, 0 for
    // none.
    uint64_t vfork_parent_serial;
    // The file of the program it runs, which nobody may write meanwhile.
    struct {
        dev_t dev;
        ino_t ino;
        bool known;
    } program;

    struct {
        uint64_t nb_ptracees;
        Tracee *zombies;
        pid_t wait_pid;
        word_t wait_options;
        WaitsIn waits_in;
    } as_ptracer;

    struct {
        Tracee *ptracer;
        KeptEvent event_for_tracer;
        KeptEvent event_for_ptracer;
        bool tracing_started;
        bool ignore_loader_syscalls;
        bool ignore_syscalls;
        word_t options;
        bool is_zombie;
        // Attached by PTRACE_SEIZE, or inherited from a seized parent: no stop of its own at
        // the start, and group-stops and interrupts shown as PTRACE_EVENT_STOP stops.
        bool seized;
        // Its ptracer's PTRACE_INTERRUPT waits for a stop that the ptracer is shown.
        bool interrupt_pending;
        // Its ptracer's step over a system call: the call runs with the tracer's system-call
        // stops, and the step's SIGTRAP comes after its exit.
        bool step_over_syscall;
        // Its ptracer was shown the stop it is in: only then does it take requests.
        bool stop_shown;
        // What the tracer's own wait received with the latest stop or end, for the ptracer's.
        struct rusage usage;
        // A seccomp stop that the listener's verdict took the place of: shown at the entry
        // stop of the call (after it, for a ptracer that sees entries), with this data.
        bool seccomp_stop_follows;
        bool shows_seccomp_stop;
        unsigned long seccomp_data;
    } as_ptracee;

    SyscallPhase syscall_phase;
    int cancelled_result; // of a call in IN_CANCELLED_SYSCALL
    RestartRequest restart_how;
    RestartRequest last_restart_how;
    // The ptrace options that the kernel applies to this tracee (a child inherits its parent's).
    int kernel_options;

    RegBlock regs[NB_REG_VERSION];
    // The current registers were fetched at this stop already (a seccomp stop needs the call's
    // number before it is translated).
    bool regs_prefetched;
    bool regs_were_changed;
    bool restore_original_regs;
    bool restore_original_regs_after_seccomp_event;

    SigstopState sigstop;
    bool skip_next_seccomp_signal;

    void *ctx;          // scratch memory of the current stop
    void *life_context; // lives exactly as long as the tracee

    // The file type of a binding's host path while its guest path is canonicalized, 0 otherwise.
    uint32_t binding_glue_type;

    struct {
        ChainedSyscalls *syscalls;
        bool force_final_result;
        word_t final_result;
        SysnumWorkaroundState sysnum_workaround_state;
        int suppressed_signal;
    } chain;

    LoadInfo *load_info;
    // Of the program this process runs, whichever process loaded it (a child keeps its parent's).
    ProgramAuxv program_auxv;

    // Room for the tracer's data when the stack below the stack pointer can't take it: a
    // mapping of this thread's (threads sharing memory may be in the kernel at the same time).
    struct {
        word_t address;   // SCRATCH_AREA_SIZE bytes, or 0 while not mapped
        word_t used;      // bytes of it given out at this stop
        word_t stack_low; // lowest stack address given out at this stop, 0 for none
        bool forced;      // this call's data goes to the area
        bool wanted;      // the area must be mapped before the call can be translated
        bool mapping;     // the current call is the tracer's mmap of the area
    } scratch;

    word_t pokedata_workaround_stub;
    bool pokedata_workaround_used;
    bool pokedata_workaround_relaunched_syscall;

    int verbose;
    SeccompState seccomp;
    // no_new_privs as the guest set it (the tracer's filter sets it in every guest process).
    bool no_new_privs;
    // The execution domain and its flags (ADDR_NO_RANDOMIZE), as the kernel keeps them.
    unsigned int personality;
    bool sysexit_pending;
    bool skip_next_sysenter_stop;

    FileSystemNameSpace *fs;
    Heap *heap;
    char *exe;     // "$exe"
    char *new_exe; // "$exe" of an execve in progress
    char **qemu;   // "@qemu"
    char *glue;    // "$glue"
    Extensions *extensions;
    char *host_ldso_paths;
    char *guest_ldso_paths;
    const char *tool_name;

    CallRecord call;
    LoaderOpens loader_opens;
    // Copies of its own seccomp filters, newest first, and the one a call of it is installing.
    struct GuestFilter *guest_filters;
    struct GuestFilter *pending_guest_filter;

    // What the supervisor of notified calls knows of this tracee.
    struct {
        // Whether it shares the tracer's user and mount namespaces, once looked at.
        bool namespaces_known;
        bool own_namespaces;
        // Interrupted so that its notified call restarts on the ptrace path: its next
        // interrupt stop resumes it with PTRACE_SYSCALL.
        bool sent_back;
        // Signals held back while its interrupted call is made again are blocked meanwhile:
        // those it did not block itself, unblocked again at the exit of the call made again,
        // or at the interrupt stop that follows one that may wait in the kernel.
        uint64_t held_sigmask;
        bool sigmask_changed;
        bool unblock_pending;
        // The last call handed back to the kernel (CONTINUE), by its number and the address
        // after its instruction: the kernel's to interrupt as natively, its signals are not held.
        bool continued;
        int continued_nr;
        word_t continued_address;
    } notify;
};

constexpr bool is_at_syscall_entry(const Tracee *tracee)
{
    return tracee->syscall_phase == BEFORE_SYSCALL_ENTRY;
}

// The phase that the status of a call's entry gives: a negative one cancels the call with that
// result.
inline void set_phase_after_entry(Tracee *tracee, int entry_status)
{
    tracee->syscall_phase = entry_status < 0 ? IN_CANCELLED_SYSCALL : IN_TRANSLATED_SYSCALL;
    tracee->cancelled_result = entry_status < 0 ? entry_status : 0;
}

// While a binding is placed, missing components of its guest path are made as glue.
constexpr bool builds_binding_glue(const Tracee *tracee)
{
    return tracee->binding_glue_type != 0;
}

// The list of live tracees, newest first.
extern Tracee *tracees;

Tracee *get_tracee(const Tracee *current, pid_t pid, bool create);
// The live record of `pid`, if any, with its scratch context left as it is.
Tracee *find_tracee(pid_t pid);
Tracee *new_dummy_tracee(const void *owner);
void terminate_tracee(Tracee *tracee);
void free_terminated_tracees();
void kill_all_tracees();
// After an execve in a thread other than the leader, the caller's record under the leader's pid.
Tracee *take_over_after_exec(Tracee *leader, pid_t former_pid);
// How many tracees created as threads have not ended: while none has, an exec event's pid is the
// caller's.
size_t live_thread_tracees();
// A new child made with CLONE_THREAD.
void mark_created_as_thread(Tracee *tracee);
// Whether another live task may write the caller's memory while the kernel runs its call: one
// that shares its address space (a thread, or a CLONE_VM child) and is not its blocked vfork
// parent. A path left in the caller's memory could then change after the tracer read it.
bool shares_address_space(const Tracee *tracee);
// A record of `ptracer`'s that keeps the end of one of its ptracees until it is collected.
Tracee *new_zombie(Tracee *ptracer);
int remove_tracee(Tracee *tracee);
int remove_zombie(Tracee *zombie);
Tracee *get_stopped_ptracee(const Tracee *ptracer, pid_t pid, bool only_with_pstatus,
                            word_t wait_options);
// The clone rule of wait options: __WALL takes every tracee, __WCLONE only threads, neither
// only the others.
bool passes_clone_filter(const Tracee *tracee, word_t wait_options);
bool has_ptracees(const Tracee *ptracer, pid_t pid, word_t wait_options);
