#include "tracer/lifecycle.h"

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/ptrace.h>

#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "execve/text_busy.h"
#include "notify/supervisor.h"
#include "path/binding.h"
#include "ptrace/ptrace.h"
#include "ptrace/wait.h"
#include "tracee/extension.h"
#include "tracee/guest_filters.h"
#include "tracee/hooks.h"
#include "tracee/reg.h"

// A shared reference to `chunk` held by `holder`, or null when there is nothing to share.
template <typename T>
static T *share(const void *holder, T *chunk)
{
    return chunk == nullptr ? nullptr : static_cast<T *>(talloc_reference(holder, chunk));
}

static bool is_blank(const Tracee *child)
{
    return child->exe == nullptr && child->fs->cwd == nullptr &&
           child->fs->bindings.pending == nullptr && child->fs->bindings.guest == nullptr &&
           child->fs->bindings.host == nullptr && child->qemu == nullptr &&
           child->glue == nullptr && child->parent == nullptr &&
           child->as_ptracee.ptracer == nullptr;
}

ChildInheritance decide_child_inheritance(word_t clone_flags, bool parent_is_ptracee,
                                          word_t ptrace_options)
{
    // The option under which the kernel reports this child, by its own rule: a vfork first, then
    // a child whose end its parent learns by SIGCHLD. The flags of clone3 say nothing of that
    // signal, so the event's own flags decide.
    word_t reported_by = PTRACE_O_TRACECLONE;
    if ((clone_flags & CLONE_VFORK) != 0)
        reported_by = PTRACE_O_TRACEVFORK;
    else if ((clone_flags & CSIGNAL) == SIGCHLD)
        reported_by = PTRACE_O_TRACEFORK;

    ChildInheritance inheritance;
    inheritance.shares_memory = (clone_flags & CLONE_VM) != 0;
    inheritance.shares_fs = (clone_flags & CLONE_FS) != 0;
    inheritance.is_thread = (clone_flags & CLONE_THREAD) != 0;
    inheritance.is_sibling = (clone_flags & CLONE_PARENT) != 0;
    inheritance.blocks_parent =
        (clone_flags & (CLONE_VM | CLONE_VFORK)) == (CLONE_VM | CLONE_VFORK);
    inheritance.new_mount_ns = (clone_flags & CLONE_NEWNS) != 0;
    inheritance.traced_by_ptracer = parent_is_ptracee && ((clone_flags & CLONE_PTRACE) != 0 ||
                                                          (ptrace_options & reported_by) != 0);
    return inheritance;
}

// The flags the child was made with. clone's are still in their register, as the kernel took
// them (the filter lets most clones run without an entry stop); clone3's are those that the
// entry read, since another thread may have rewritten the structure since. Otherwise those of
// the event (a fork or vfork).
static word_t clone_flags_of(Tracee *parent, word_t event_flags)
{
    if (fetch_regs(parent) < 0)
        return event_flags;
    Sysnum sysnum = get_sysnum(parent, CURRENT);
    if (sysnum == PR_clone)
        return peek_reg(parent, CURRENT, SYSARG_1);
    if (sysnum == PR_clone3)
        return parent->call.clone_flags;
    return event_flags;
}

// The state of the tracer's own that every child starts from.
static void inherit_tracing_state(Tracee *child, const Tracee *parent,
                                  const ChildInheritance &inheritance)
{
    child->verbose = parent->verbose;
    child->kernel_options = parent->kernel_options;
    child->seccomp = parent->seccomp;
    child->no_new_privs = parent->no_new_privs;
    child->own_mount_ns = parent->own_mount_ns || inheritance.new_mount_ns;
    child->sysexit_pending = parent->sysexit_pending;
    child->pokedata_workaround_stub = parent->pokedata_workaround_stub;
    child->program_auxv = parent->program_auxv;
    child->personality = parent->personality;
    child->tool_name = parent->tool_name;
    inherit_guest_filters(child, parent);
}

static int inherit_memory(Tracee *child, Tracee *parent, const ChildInheritance &inheritance)
{
    // The copy of an address space has the area where the parent had it.
    if (!inheritance.shares_memory)
        child->scratch.address = parent->scratch.address;
    talloc_free(child->heap);
    child->heap = inheritance.shares_memory
                      ? share(child, parent->heap)
                      : static_cast<Heap *>(talloc_memdup(child, parent->heap, sizeof(Heap)));
    if (child->heap == nullptr)
        return -ENOMEM;
    talloc_set_name_const(child->heap, "Heap");
    if (inheritance.blocks_parent)
        child->vfork_parent_serial = parent->serial;
    inherit_running_program(child, parent);
    return 0;
}

static void inherit_family(Tracee *child, Tracee *parent, const ChildInheritance &inheritance)
{
    child->parent = inheritance.is_sibling ? parent->parent : parent;
    if (inheritance.is_thread)
        mark_created_as_thread(child);
    if (!inheritance.traced_by_ptracer)
        return;
    attach_to_ptracer(child, parent->as_ptracee.ptracer);
    // All of them, as the kernel copies them: PTRACE_O_EXITKILL takes the child too.
    child->as_ptracee.options = parent->as_ptracee.options;
    child->as_ptracee.seized = parent->as_ptracee.seized;
}

static int inherit_file_system(Tracee *child, Tracee *parent, const ChildInheritance &inheritance)
{
    talloc_free(child->fs);
    if (inheritance.shares_fs) {
        child->fs = share(child, parent->fs);
    } else {
        child->fs = new_zeroed<FileSystemNameSpace>(child, "FileSystemNameSpace");
        if (child->fs != nullptr) {
            child->fs->cwd = dup_string(child->fs, parent->fs->cwd, "$cwd");
            child->fs->cwd_identity = parent->fs->cwd_identity;
            child->fs->bindings.guest = share(child->fs, parent->fs->bindings.guest);
            child->fs->bindings.host = share(child->fs, parent->fs->bindings.host);
        }
    }
    if (child->fs == nullptr || (parent->fs->cwd != nullptr && child->fs->cwd == nullptr))
        return -ENOMEM;

    child->exe = share(child, parent->exe);
    child->qemu = share(child, parent->qemu);
    child->glue = share(child, parent->glue);
    child->host_ldso_paths = share(child, parent->host_ldso_paths);
    child->guest_ldso_paths = share(child, parent->guest_ldso_paths);
    return 0;
}

// The child stopped before its parent's event reached the tracer: its first stop is shown to
// a ptracer that traces it, else it runs on.
static void release_first_stop(Tracee *child)
{
    if (child->sigstop != SIGSTOP_PENDING)
        return;
    child->sigstop = SIGSTOP_ALLOWED;
    bool kept = false;
    if (child->as_ptracee.ptracer != nullptr) {
        OVRIN_ASSERT(!child->as_ptracee.tracing_started);
        // The kernel's first stop for a ptracer that seized the parent, or a SIGSTOP.
        int first_stop = child->as_ptracee.seized ? ((SIGTRAP | PTRACE_EVENT_STOP << 8) << 8) | 0x7f
                                                  : (SIGSTOP << 8) | 0x7f;
        kept = handle_ptracee_event(child, first_stop);
        child->as_ptracee.event_for_tracer = {0, false};
    }
    if (!kept)
        restart_tracee(child, 0);
}

int new_child(Tracee *parent, word_t event_flags)
{
    word_t clone_flags = clone_flags_of(parent, event_flags);

    unsigned long pid = 0;
    long status = ptrace(PTRACE_GETEVENTMSG, parent->pid, nullptr, &pid);
    if (status < 0 || pid == 0) {
        // The parent killed meanwhile: its end comes with the next wait.
        if (errno != ESRCH || parent->verbose >= 1)
            note(parent, WARNING, SYSTEM, "ptrace(GETEVENTMSG)");
        return status < 0 ? -errno : -ESRCH;
    }

    Tracee *child = get_tracee(parent, static_cast<pid_t>(pid), true);
    if (child == nullptr) {
        note(parent, WARNING, SYSTEM, "running out of memory");
        return -ENOMEM;
    }
    OVRIN_ASSERT(is_blank(child));

    ChildInheritance inheritance = decide_child_inheritance(
        clone_flags, parent->as_ptracee.ptracer != nullptr, parent->as_ptracee.options);
    inherit_tracing_state(child, parent, inheritance);
    // A child in the namespaces of its parent needs no look at its own.
    if ((clone_flags & (CLONE_NEWNS | CLONE_NEWUSER)) == 0) {
        child->notify.namespaces_known = parent->notify.namespaces_known;
        child->notify.own_namespaces = parent->notify.own_namespaces;
    }
    if (inherit_memory(child, parent, inheritance) < 0)
        return -ENOMEM;
    inherit_family(child, parent, inheritance);
    if (inherit_file_system(child, parent, inheritance) < 0)
        return -ENOMEM;
    inherit_extensions(child, parent, clone_flags);
    release_first_stop(child);

    if (child->verbose >= 1)
        note(child, INFO, INTERNAL, "vpid %lu: pid %d", static_cast<unsigned long>(child->serial),
             child->pid);
    return 0;
}

void forget_tracee(Tracee *tracee)
{
    release_running_program(tracee);
    if (tracee->life_context != nullptr)
        remove_bindings_below(tracee, tracee->life_context);
    forget_ptrace_relations(tracee);
    forget_held_signals(tracee);
}
