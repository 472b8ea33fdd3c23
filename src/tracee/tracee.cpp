#include "tracee/tracee.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unordered_map>
#include <vector>

#include "common/note.h"
#include "common/talloc.h"
#include "execve/text_busy.h"
#include "extension/extension.h"
#include "path/binding.h"
#include "ptrace/ptrace.h"
#include "ptrace/wait.h"
#include "syscall/sysnum.h"
#include "tracee/event.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

Tracee *tracees = nullptr;
static uint64_t next_vpid = 1;

Tracee *new_dummy_tracee(const void *owner)
{
    Tracee *tracee = new_zeroed<Tracee>(owner, "Tracee");
    if (tracee == nullptr)
        return nullptr;

    tracee->ctx = new_context(tracee, "ctx");
    tracee->fs = new_zeroed<FileSystemNameSpace>(tracee, "FileSystemNameSpace");
    tracee->heap = new_zeroed<Heap>(tracee, "Heap");
    if (tracee->ctx == nullptr || tracee->fs == nullptr || tracee->heap == nullptr) {
        talloc_free(tracee);
        return nullptr;
    }
    return tracee;
}

// At the head of `list`: the tracees, or a ptracer's zombies.
static void insert_tracee(Tracee **list, Tracee *tracee)
{
    tracee->link.next = *list;
    tracee->link.pprev = list;
    if (*list != nullptr)
        (*list)->link.pprev = &tracee->link.next;
    *list = tracee;
}

// The live tracees by pid, so that finding the one that stopped does not take longer as they
// grow in number. A record is found under its pid only; one whose pid changed (after an execve
// in a thread) is found by a walk once, then under its new pid.
static std::unordered_map<pid_t, Tracee *> tracees_by_pid;

static void unindex_tracee(Tracee *tracee)
{
    if (tracee->indexed_pid == 0)
        return;
    auto entry = tracees_by_pid.find(tracee->indexed_pid);
    if (entry != tracees_by_pid.end() && entry->second == tracee)
        tracees_by_pid.erase(entry);
    tracee->indexed_pid = 0;
}

static void index_tracee(Tracee *tracee)
{
    unindex_tracee(tracee);
    if (tracee->pid <= 0)
        return;
    tracees_by_pid[tracee->pid] = tracee;
    tracee->indexed_pid = tracee->pid;
}

static Tracee *find_live_tracee(pid_t pid)
{
    auto entry = tracees_by_pid.find(pid);
    if (entry != tracees_by_pid.end() && entry->second->pid == pid)
        return entry->second;
    for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->pid == pid) {
            index_tracee(tracee);
            return tracee;
        }
    }
    return nullptr;
}

// Tracees that ended, freed at the top of the next loop: kept apart from the live ones so that
// freeing them walks only them.
static std::vector<Tracee *> terminated_tracees;

static void unlink_tracee(Tracee *tracee)
{
    if (tracee->indexed_pid != 0)
        unindex_tracee(tracee);
    if (tracee->link.pprev == nullptr)
        return;
    *tracee->link.pprev = tracee->link.next;
    if (tracee->link.next != nullptr)
        tracee->link.next->link.pprev = tracee->link.pprev;
    tracee->link.next = nullptr;
    tracee->link.pprev = nullptr;
}

Tracee *get_tracee(const Tracee *current, pid_t pid, bool create)
{
    if (current != nullptr && current->pid == pid)
        return const_cast<Tracee *>(current);

    Tracee *found = find_live_tracee(pid);
    if (found != nullptr) {
        // A clean scratch context for this stop: the same chunk, emptied.
        talloc_free_children(found->ctx);
        return found;
    }

    if (!create)
        return nullptr;

    Tracee *tracee = new_dummy_tracee(nullptr);
    if (tracee == nullptr)
        return nullptr;
    tracee->life_context = new_context(tracee, "life_context");
    if (tracee->life_context == nullptr) {
        talloc_free(tracee);
        return nullptr;
    }
    set_destructor(tracee, remove_tracee);
    tracee->pid = pid;
    tracee->vpid = next_vpid++;
    insert_tracee(&tracees, tracee);
    index_tracee(tracee);
    return tracee;
}

// Bindings created in a tracee's lifetime may sit in lists shared with other tracees.
static void collect_binding(const void *chunk, int, int, int is_reference, void *found)
{
    if (!is_reference && has_name(chunk, "Binding"))
        static_cast<std::vector<Binding *> *>(found)->push_back(
            static_cast<Binding *>(const_cast<void *>(chunk)));
}

static void remove_bindings_below(Tracee *tracee, const void *context)
{
    std::vector<Binding *> found;
    talloc_report_depth_cb(context, 0, 100, collect_binding, &found);
    for (Binding *binding : found)
        remove_binding_from_all_lists(tracee, binding);
}

// The ptracer of `ptracee` is gone: the process is killed if the ptracer asked for it, else the
// stop it kept is processed by the tracer and the process goes on. A stop signal meant for the
// ptracer's eyes (that of an attach) would leave it stopped for good.
static void release_ptracee(Tracee *ptracee)
{
    auto &as_ptracee = ptracee->as_ptracee;
    as_ptracee.ptracer = nullptr;
    if ((as_ptracee.options & PTRACE_O_EXITKILL) != 0)
        kill(ptracee->pid, SIGKILL);
    int signal = -1;
    if (as_ptracee.event_for_tracer.pending)
        signal = handle_tracee_event(ptracee, as_ptracee.event_for_tracer.value);
    else if (as_ptracee.stop_shown)
        // Processed by the tracer first; seen by the ptracer or not, it stays stopped for it.
        signal = as_ptracee.event_for_tracer.value;
    if (signal == SIGSTOP)
        signal = 0;
    if (signal != -1 && !ptracee->running)
        restart_tracee(ptracee, signal);
    memset(&as_ptracee, 0, sizeof(as_ptracee));
}

// A dying ptracee: its end stays visible to its ptracer until collected, as a zombie record.
static void leave_ptracer(Tracee *ptracee)
{
    Tracee *ptracer = ptracee->as_ptracee.ptracer;
    const KeptEvent &event = ptracee->as_ptracee.event_for_ptracer;
    if (event.pending && (WIFEXITED(event.value) || WIFSIGNALED(event.value))) {
        Tracee *zombie = new_dummy_tracee(ptracer);
        if (zombie != nullptr) {
            insert_tracee(&ptracer->as_ptracer.zombies, zombie);
            set_destructor(zombie, remove_zombie);
            zombie->parent = ptracee->parent;
            zombie->created_as_thread = ptracee->created_as_thread;
            zombie->pid = ptracee->pid;
            int status = event.value;
            detach_from_ptracer(ptracee);
            attach_to_ptracer(zombie, ptracer);
            zombie->as_ptracee.event_for_ptracer = {status, true};
            zombie->as_ptracee.is_zombie = true;
            return;
        }
    }

    detach_from_ptracer(ptracee);
    // A ptracer blocked in a wait for nothing that can still come: the wait fails.
    if (ptracer->as_ptracer.nb_ptracees == 0 && ptracer->as_ptracer.wait_pid != 0) {
        poke_reg(ptracer, SYSARG_RESULT, static_cast<word_t>(-ECHILD));
        push_specific_regs(ptracer, false);
        ptracer->as_ptracer.wait_pid = 0;
        restart_tracee(ptracer, 0);
    }
}

int remove_tracee(Tracee *tracee)
{
    unlink_tracee(tracee);
    release_running_program(tracee);
    std::erase(terminated_tracees, tracee);

    if (tracee->life_context != nullptr)
        remove_bindings_below(tracee, tracee->life_context);

    for (Tracee *other = tracees; other != nullptr; other = other->link.next) {
        if (other->parent == tracee)
            other->parent = nullptr;
        if (other->as_ptracee.ptracer == tracee)
            release_ptracee(other);
    }

    if (tracee->as_ptracee.ptracer != nullptr)
        leave_ptracer(tracee);
    return 0;
}

int remove_zombie(Tracee *zombie)
{
    unlink_tracee(zombie);
    return 0;
}

// Tracees created as threads that have not ended yet.
static size_t thread_tracees = 0;

size_t live_thread_tracees()
{
    return thread_tracees;
}

static void mark_terminated(Tracee *tracee)
{
    if (!tracee->terminated) {
        terminated_tracees.push_back(tracee);
        if (tracee->created_as_thread && thread_tracees > 0)
            thread_tracees--;
    }
    tracee->terminated = true;
}

void terminate_tracee(Tracee *tracee)
{
    mark_terminated(tracee);
    if (tracee->kill_on_exit) {
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL, "terminating all tracees on exit");
        kill_all_tracees();
    }
}

void free_terminated_tracees()
{
    // Each free takes its record out of the list (the destructor), with any other it frees.
    while (!terminated_tracees.empty()) {
        Tracee *tracee = terminated_tracees.back();
        if (talloc_free(tracee) != 0)
            std::erase(terminated_tracees, tracee); // held by a reference: freed with it
    }
}

Tracee *take_over_after_exec(Tracee *leader, pid_t former_pid)
{
    if (former_pid <= 0 || former_pid == leader->pid)
        return leader;
    Tracee *execing = find_live_tracee(former_pid);
    if (execing == nullptr)
        return leader;

    // The kernel gave the thread that called execve the leader's pid; the leader itself is gone
    // without another report.
    execing->pid = leader->pid;
    execing->kill_on_exit = execing->kill_on_exit || leader->kill_on_exit;
    for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->parent == leader && tracee != execing)
            tracee->parent = execing;
    }
    if (execing->parent == leader)
        execing->parent = leader->parent;
    leader->pid = 0;
    leader->kill_on_exit = false;
    mark_terminated(leader);
    index_tracee(execing);
    if (execing->verbose >= 1)
        note(execing, INFO, INTERNAL, "vpid %lu: pid %d after execve in a thread",
             static_cast<unsigned long>(execing->vpid), execing->pid);
    return execing;
}

void kill_all_tracees()
{
    for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->pid > 0)
            kill(tracee->pid, SIGKILL);
    }
}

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

int new_child(Tracee *parent, word_t clone_flags)
{
    // The option under which the kernel reports this child, by its own rule: a vfork first, then
    // a child whose end its parent learns by SIGCHLD. The flags of clone3 say nothing of that
    // signal, so the event's own flags decide.
    word_t reported_by = PTRACE_O_TRACECLONE;
    if ((clone_flags & CLONE_VFORK) != 0)
        reported_by = PTRACE_O_TRACEVFORK;
    else if ((clone_flags & CSIGNAL) == SIGCHLD)
        reported_by = PTRACE_O_TRACEFORK;

    if (fetch_regs(parent) >= 0) {
        // clone's flags are still in their register, as the kernel took them (the filter lets
        // most clones run without an entry stop). clone3's are those that the entry read:
        // another thread may have rewritten the structure since.
        Sysnum sysnum = get_sysnum(parent, CURRENT);
        if (sysnum == PR_clone)
            clone_flags = peek_reg(parent, CURRENT, SYSARG_1);
        else if (sysnum == PR_clone3)
            clone_flags = parent->call.clone_flags;
    }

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
    if (!(child != nullptr && is_blank(child)))
        ovrin_assert_failed(
            "child != NULL && child->exe == NULL && child->fs->cwd == NULL && "
            "child->fs->bindings.pending == NULL && child->fs->bindings.guest == NULL && "
            "child->fs->bindings.host == NULL && child->qemu == NULL && child->glue == NULL && "
            "child->parent == NULL && child->as_ptracee.ptracer == NULL",
            __FILE__, __LINE__, __func__);

    child->verbose = parent->verbose;
    child->kernel_options = parent->kernel_options;
    child->seccomp = parent->seccomp;
    child->no_new_privs = parent->no_new_privs;
    child->sysexit_pending = parent->sysexit_pending;
    child->pokedata_workaround_stub = parent->pokedata_workaround_stub;

    // The copy of an address space has the area where the parent had it.
    if ((clone_flags & CLONE_VM) == 0)
        child->scratch.address = parent->scratch.address;

    talloc_free(child->heap);
    child->heap = (clone_flags & CLONE_VM) != 0
                      ? share(child, parent->heap)
                      : static_cast<Heap *>(talloc_memdup(child, parent->heap, sizeof(Heap)));
    if (child->heap == nullptr)
        return -ENOMEM;
    talloc_set_name_const(child->heap, "Heap");

    inherit_running_program(child, parent);
    child->parent = (clone_flags & CLONE_PARENT) != 0 ? parent->parent : parent;
    child->created_as_thread = (clone_flags & CLONE_THREAD) != 0;
    if (child->created_as_thread)
        thread_tracees++;

    // A ptracee's children are traced by its ptracer too when it asked for them.
    Tracee *ptracer = parent->as_ptracee.ptracer;
    if (ptracer != nullptr) {
        word_t options = parent->as_ptracee.options;
        if ((clone_flags & CLONE_PTRACE) != 0 || (options & reported_by) != 0) {
            attach_to_ptracer(child, ptracer);
            // All of them, as the kernel copies them: PTRACE_O_EXITKILL takes the child too.
            child->as_ptracee.options = options;
            child->as_ptracee.seized = parent->as_ptracee.seized;
        }
    }

    talloc_free(child->fs);
    if ((clone_flags & CLONE_FS) != 0) {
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
    child->tool_name = parent->tool_name;

    inherit_extensions(child, parent, clone_flags);

    if (child->sigstop == SIGSTOP_PENDING) {
        child->sigstop = SIGSTOP_ALLOWED;
        bool kept = false;
        if (child->as_ptracee.ptracer != nullptr) {
            OVRIN_ASSERT(!child->as_ptracee.tracing_started);
            // The kernel's first stop for a ptracer that seized the parent, or a SIGSTOP.
            int first_stop = child->as_ptracee.seized
                                 ? ((SIGTRAP | PTRACE_EVENT_STOP << 8) << 8) | 0x7f
                                 : (SIGSTOP << 8) | 0x7f;
            kept = handle_ptracee_event(child, first_stop);
            child->as_ptracee.event_for_tracer = {0, false};
        }
        if (!kept)
            restart_tracee(child, 0);
    }

    if (child->verbose >= 1)
        note(child, INFO, INTERNAL, "vpid %lu: pid %d", static_cast<unsigned long>(child->vpid),
             child->pid);
    return 0;
}

bool passes_clone_filter(const Tracee *tracee, word_t wait_options)
{
    if ((wait_options & __WALL) != 0)
        return true;
    if ((wait_options & __WCLONE) != 0)
        return tracee->created_as_thread;
    return !tracee->created_as_thread;
}

Tracee *get_stopped_ptracee(const Tracee *ptracer, pid_t pid, bool only_with_pstatus,
                            word_t wait_options)
{
    for (Tracee *zombie = ptracer->as_ptracer.zombies; zombie != nullptr;
         zombie = zombie->link.next) {
        if ((pid == zombie->pid || pid == -1) && passes_clone_filter(zombie, wait_options))
            return zombie;
    }
    for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->as_ptracee.ptracer != ptracer)
            continue;
        if (pid != tracee->pid && pid != -1)
            continue;
        if (!passes_clone_filter(tracee, wait_options))
            continue;
        if (!tracee->running &&
            (tracee->as_ptracee.event_for_ptracer.pending || !only_with_pstatus))
            return tracee;
        if (pid == tracee->pid)
            return nullptr;
    }
    return nullptr;
}

bool has_ptracees(const Tracee *ptracer, pid_t pid, word_t wait_options)
{
    for (Tracee *zombie = ptracer->as_ptracer.zombies; zombie != nullptr;
         zombie = zombie->link.next) {
        if ((pid == zombie->pid || pid == -1) && passes_clone_filter(zombie, wait_options))
            return true;
    }
    for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->as_ptracee.ptracer == ptracer && (pid == tracee->pid || pid == -1) &&
            passes_clone_filter(tracee, wait_options))
            return true;
    }
    return false;
}
