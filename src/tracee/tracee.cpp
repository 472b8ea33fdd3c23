/*
 * Creates, finds, links and frees the records of traced tasks. A lookup by pid goes through an
 * index and falls back to walking the list. A task that ends is only marked and queued: its record
 * stays on the list until free_terminated_tracees frees it, when the destructor takes it out of
 * list, index and queue. Ended ptracees kept for a ptracer are on that ptracer's own list, outside
 * the index, and the wait queries look there first.
 */
#include "tracee/tracee.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unordered_map>
#include <vector>

#include "arch/sysnum.h"
#include "common/note.h"
#include "common/talloc.h"
#include "tracee/hooks.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

Tracee *tracees = nullptr;
static uint64_t next_serial = 1;

// Messages about a tracee speak with its name and verbosity.
static NoteVoice voice_of_tracee(const Tracee *tracee)
{
    return {tracee->tool_name, tracee->verbose};
}

// The record has no pid, is on no list and has no destructor yet, so a caller may drop it with a
// plain talloc_free, which also frees the parts allocated under it.
Tracee *new_dummy_tracee(const void *owner)
{
    set_note_voice(voice_of_tracee);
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
    // Holds the address of the pointer that leads here, the list head or the previous record's
    // next, so unlinking need not know the list.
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
    // The key may belong to another record by now: after an execve in a thread, the old leader
    // still has its former pid as key while the entry points to the thread's record, which must
    // stay.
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
    // An entry whose record has since changed its pid does not count as a match.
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
    // With null links a second unlink does nothing.
    tracee->link.next = nullptr;
    tracee->link.pprev = nullptr;
}

Tracee *find_tracee(pid_t pid)
{
    return find_live_tracee(pid);
}

Tracee *get_tracee(const Tracee *current, pid_t pid, bool create)
{
    // The current tracee keeps its scratch context, since its stop is still being handled; other
    // records found below get theirs emptied.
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
    // Set only once the allocations have succeeded, so the failure path above frees a record that
    // was never linked without running remove_tracee.
    set_destructor(tracee, remove_tracee);
    tracee->pid = pid;
    tracee->serial = next_serial++;
    insert_tracee(&tracees, tracee);
    index_tracee(tracee);
    return tracee;
}

// Runs as the talloc destructor. It clears the parent pointers that lead to this record before the
// memory goes, and returns 0 because another value would make talloc refuse the free.
int remove_tracee(Tracee *tracee)
{
    unlink_tracee(tracee);
    std::erase(terminated_tracees, tracee);
    for (Tracee *other = tracees; other != nullptr; other = other->link.next) {
        if (other->parent == tracee)
            other->parent = nullptr;
    }
    if (tracer_hooks.forget != nullptr)
        tracer_hooks.forget(tracee);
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

void mark_created_as_thread(Tracee *tracee)
{
    if (!tracee->created_as_thread)
        thread_tracees++;
    tracee->created_as_thread = true;
}

bool shares_address_space(const Tracee *tracee)
{
    // Without a heap to compare, sharing is assumed as the cautious answer.
    if (tracee->heap == nullptr)
        return true;
    for (const Tracee *other = tracees; other != nullptr; other = other->link.next) {
        // Records of one address space point to the same Heap. A vfork child with parent serial 4
        // gets false if only record 4 shares its heap, but true once a live record 6 does too.
        if (other != tracee && other->heap == tracee->heap && !other->terminated &&
            (tracee->vfork_parent_serial == 0 || other->serial != tracee->vfork_parent_serial))
            return true;
    }
    return false;
}

Tracee *new_zombie(Tracee *ptracer)
{
    // Owned by the ptracer, so a zombie never collected is freed with it.
    Tracee *zombie = new_dummy_tracee(ptracer);
    if (zombie == nullptr)
        return nullptr;
    insert_tracee(&ptracer->as_ptracer.zombies, zombie);
    set_destructor(zombie, remove_zombie);
    return zombie;
}

static void mark_terminated(Tracee *tracee)
{
    // Queues and counts a record once, however often its end is reported.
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
        // Taken afresh from the back each time, because the destructor erases from this vector
        // during the free.
        Tracee *tracee = terminated_tracees.back();
        if (talloc_free(tracee) != 0)
            std::erase(terminated_tracees, tracee); // held by a reference: freed with it
    }
}

// If thread 105 of leader 100 calls execve, record 105 takes pid 100, the leader's children and
// its kill_on_exit, while the leader's record gets pid 0 and is queued for freeing. The returned
// record is the one to go on with.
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
    // Moves the index entry from the former pid to the new one, replacing the leader's.
    index_tracee(execing);
    if (execing->verbose >= 1)
        note(execing, INFO, INTERNAL, "vpid %lu: pid %d after execve in a thread",
             static_cast<unsigned long>(execing->serial), execing->pid);
    return execing;
}

void kill_all_tracees()
{
    for (Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        // A pid of 0, as a replaced leader has, would make kill signal the tracer's own process
        // group.
        if (tracee->pid > 0)
            kill(tracee->pid, SIGKILL);
    }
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
    // Zombies come first and need no pending event; a pid of -1 matches any.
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
        // The pid asked for was found but is not ready, so further search is pointless.
        if (pid == tracee->pid)
            return nullptr;
    }
    return nullptr;
}

// Ignores whether a ptracee is ready, so a caller that got null from get_stopped_ptracee can tell
// one still to wait for from none at all.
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
