/*
 * Maps paths between the host and the guest through bindings, each of which pairs a host path with
 * a guest path. New bindings wait in a pending list until initialize_bindings canonicalizes their
 * guest side and moves them into a guest list and a host list. Deeper paths come before the paths
 * that contain them, so a lookup can stop at its first match, and the root binding "/" ends the
 * guest list, where get_root finds it. The lists hold talloc references on their bindings, so a
 * binding lives as long as some list or its owning context keeps it.
 */
#include "path/binding.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/assert.h"
#include "common/host_fs.h"
#include "common/note.h"
#include "common/talloc.h"
#include "path/canon.h"
#include "path/path.h"
#include "tracee/tracee.h"

// The lists are circular: the last element's next is the first one, and a binding is linked into
// a list exactly when both pointers of that list's link are set.
#define CIRCLEQ_EMPTY(head) ((head)->first == nullptr)

namespace
{

// A binding carries a separate link for each side, so it can sit in several lists at once and be
// unlinked from one without disturbing the others.
BindingLink *link_of(Binding *binding, Side side)
{
    switch (side) {
    case GUEST:
        return &binding->guest_link;
    case HOST:
        return &binding->host_link;
    case PENDING:
        return &binding->pending;
    }
    OVRIN_ASSERT(side == GUEST || side == HOST || side == PENDING);
    return nullptr;
}

// The pending list is ordered by guest path too, as its bindings are on their way to the guest
// list.
const Path *path_of(const Binding *binding, Side side)
{
    return side == HOST ? &binding->host : &binding->guest;
}

// The result may be null: the guest and host lists do not exist before initialize_bindings, nor
// the pending one after it.
Bindings *head_of(const Tracee *tracee, Side side)
{
    switch (side) {
    case GUEST:
        return tracee->fs->bindings.guest;
    case HOST:
        return tracee->fs->bindings.host;
    case PENDING:
        return tracee->fs->bindings.pending;
    }
    return nullptr;
}

bool is_linked(Binding *binding, Side side)
{
    const BindingLink *link = link_of(binding, side);
    return link->next != nullptr && link->prev != nullptr;
}

// Turns the circle into a walk that ends with null. The binding must still be linked here, as its
// own link leads to the next one.
Binding *next_in_list(const Bindings *head, Binding *binding, Side side)
{
    Binding *next = link_of(binding, side)->next;
    return next == head->first ? nullptr : next;
}

// Links `binding` after `previous`, or at the front of the list when `previous` is null; the list
// takes a reference on the binding.
bool link_binding(Bindings *head, Side side, Binding *previous, Binding *binding)
{
    // The reference comes first, so that a failure leaves the list as it was.
    if (talloc_reference(head, binding) == nullptr)
        return false;

    BindingLink *link = link_of(binding, side);
    // A lone binding is its own neighbour on both sides, which keeps its two pointers set, as
    // is_linked expects.
    if (CIRCLEQ_EMPTY(head)) {
        link->next = binding;
        link->prev = binding;
        head->first = binding;
        head->last = binding;
        return true;
    }

    // The front of a circle lies between its last and first elements, so one splice serves both
    // cases. With A, B in the list and no previous, X goes after B and before A, and moving
    // head->first to X is what makes it the front rather than the end.
    Binding *after = previous != nullptr ? previous : head->last;
    Binding *before = link_of(after, side)->next;
    link->prev = after;
    link->next = before;
    link_of(after, side)->next = binding;
    link_of(before, side)->prev = binding;
    if (previous == nullptr)
        head->first = binding;
    else if (previous == head->last)
        head->last = binding;
    return true;
}

// Unlinks `binding` from one list and drops the list's reference, which may free it.
void unlink_binding(Bindings *head, Side side, Binding *binding)
{
    BindingLink *link = link_of(binding, side);
    // A binding that follows itself is the last one left, so the list becomes empty.
    if (link->next == binding) {
        head->first = nullptr;
        head->last = nullptr;
    } else {
        link_of(link->prev, side)->next = link->next;
        link_of(link->next, side)->prev = link->prev;
        if (head->first == binding)
            head->first = link->next;
        if (head->last == binding)
            head->last = link->prev;
    }
    // Cleared before the reference is dropped, as the binding may be gone afterwards; is_linked
    // reads these nulls when another list still holds it.
    link->next = nullptr;
    link->prev = nullptr;
    talloc_unlink(head, binding);
}

// The head is a talloc child of the namespace, where its destructor, remove_bindings, looks for
// the owner. Freeing a head thus unlinks its bindings first.
Bindings *new_bindings_head(FileSystemNameSpace *fs)
{
    Bindings *head = new_zeroed<Bindings>(fs, "Bindings");
    if (head != nullptr)
        set_destructor(head, remove_bindings);
    return head;
}

// Inserts `binding` so that deeper bindings come first; on the guest and pending sides a binding
// at the same path replaces the older one.
void insort_binding(const Tracee *tracee, Side side, Binding *binding)
{
    Bindings *head = head_of(tracee, side);
    const Path *path = path_of(binding, side);
    Binding *previous = nullptr;

    // Remembers the last element that lies below the new path and inserts after it; with none, the
    // new binding goes to the front. Given /a/b, /c, /, a new /a is a prefix of /a/b alone and
    // gives /a/b, /a, /c, /. Unrelated paths may stand in either order.
    for (Binding *iterator = head->first; iterator != nullptr;
         iterator = next_in_list(head, iterator, side)) {
        const Path *other = path_of(iterator, side);
        Comparison comparison =
            compare_paths2(path->path, path->length, other->path, other->length);
        switch (comparison) {
        case PATHS_ARE_EQUAL:
            // One host path may be bound at several guest paths, so both stay. The newer goes
            // after the older, and a lookup by host path finds the older first.
            if (side == HOST) {
                previous = iterator;
                break;
            }
            if (tracee->verbose > 0 && getenv("OVRIN_IGNORE_MISSING_BINDINGS") == nullptr)
                note(tracee, WARNING, USER,
                     "both '%s' and '%s' are bound to '%s', only the last binding is active.",
                     iterator->host.path, binding->host.path, binding->guest.path);
            // The new binding takes the old one's place before the old one leaves, so a failed
            // link loses nothing. The old one leaves the other lists too, or its host path would
            // still lead to a guest path that now belongs to the new binding.
            if (link_binding(head, side, iterator, binding))
                remove_binding_from_all_lists(tracee, iterator);
            // The walk can't go on from here: the iterator was unlinked and may be freed.
            return;
        case PATH1_IS_PREFIX:
            previous = iterator;
            break;
        case PATH2_IS_PREFIX:
        case PATHS_ARE_UNRELATED:
            break;
        }
    }

    link_binding(head, side, previous, binding);
}

// Sanitizes the guest side of one pending binding (canonicalized inside the guest, missing
// components glued) and moves it into the guest and host lists.
void initialize_binding(Tracee *tracee, Binding *binding)
{
    // The root is taken as it is, since canonicalizing needs a root already in the guest list.
    if (strcmp(binding->guest.path, "/") != 0) {
        char path[OVRIN_PATH_MAX];
        strcpy(path, binding->guest.path);

        size_t length = strlen(path);
        bool dereference = true;
        // A trailing '!' is a marker, not part of the name: "/etc/link!" is canonicalized as
        // "/etc/link" with dereference off.
        if (length > 0 && path[length - 1] == '!') {
            dereference = false;
            path[length - 1] = '\0';
        }

        // The buffer is restarted at "/" to receive the canonical path; the local copy keeps what
        // was asked for.
        strcpy(binding->guest.path, "/");

        struct stat statl;
        // Missing guest components are glued with the type of the host side: a directory for a
        // directory, but a regular file for a device or for a host path that can't be read.
        if (lstat(binding->host.path, &statl) < 0 || S_ISCHR(statl.st_mode) ||
            S_ISBLK(statl.st_mode))
            tracee->binding_glue_type = S_IFREG;
        else
            tracee->binding_glue_type = statl.st_mode & S_IFMT;

        int status = canonicalize(tracee, path, dereference, binding->guest.path, 0);
        // Reset on success and failure alike, so that later canonicalizations glue nothing for
        // this binding.
        tracee->binding_glue_type = 0;
        if (status < 0) {
            note(tracee, WARNING, USER, "sanitizing the guest path (binding) \"%s\": %s", path,
                 strerror(-status));
            // The binding enters neither list and so has no effect; the remaining ones are still
            // processed.
            return;
        }
        chop_finality(binding->guest.path);
    }

    // Canonicalizing may have changed the length, and the comparisons in insort_binding rely on
    // it.
    binding->guest.length = strlen(binding->guest.path);
    binding->need_substitution =
        compare_paths(binding->host.path, binding->guest.path) != PATHS_ARE_EQUAL;
    insort_binding(tracee, GUEST, binding);
    insort_binding(tracee, HOST, binding);
}

} // namespace

// Queues a binding in the pending list; a null guest means the same path on both sides. A host
// path that does not resolve gives null whatever must_exist says, which just decides whether a
// warning is shown. A final '!' on the guest side is left for initialize_binding to interpret.
Binding *new_binding(Tracee *tracee, const char *host, const char *guest, bool must_exist)
{
    if (tracee->fs->bindings.pending == nullptr) {
        tracee->fs->bindings.pending = new_bindings_head(tracee->fs);
        if (tracee->fs->bindings.pending == nullptr)
            return nullptr;
    }

    // Allocated in the tracee's scratch context; the pending list's reference is what keeps it
    // when that context is emptied.
    Binding *binding = new_zeroed<Binding>(tracee->ctx, "Binding");
    if (binding == nullptr)
        return nullptr;

    if (resolve_host_path(host, binding->host.path) == nullptr) {
        if (must_exist && getenv("OVRIN_IGNORE_MISSING_BINDINGS") == nullptr)
            note(tracee, WARNING, USER, "can't sanitize binding \"%s\": %s", host, strerror(errno));
        talloc_free(binding);
        return nullptr;
    }
    binding->host.length = strlen(binding->host.path);

    const char *guest_side = guest != nullptr ? guest : host;
    // A relative guest path is taken from the tracer's current directory: "data" asked for in
    // /home is joined to "/home".
    char base[OVRIN_PATH_MAX];
    if (guest_side[0] == '/') {
        strcpy(base, "/");
    } else if (getcwd(base, sizeof(base)) == nullptr) {
        note(tracee, WARNING, USER, "can't sanitize binding \"%s\": %s", guest_side,
             strerror(errno));
        talloc_free(binding);
        return nullptr;
    }

    int status = join_paths(2, binding->guest.path, base, guest_side);
    if (status < 0) {
        errno = -status;
        note(tracee, WARNING, SYSTEM, "can't sanitize binding \"%s\"", guest_side);
        talloc_free(binding);
        return nullptr;
    }
    binding->guest.length = strlen(binding->guest.path);

    insort_binding(tracee, PENDING, binding);
    return binding;
}

// Runs once for a namespace, with a root binding already pending. Returns -1 when the lists can't
// be allocated, and 0 otherwise, even if some bindings were dropped with a warning.
int initialize_bindings(Tracee *tracee)
{
    FileSystemNameSpace *fs = tracee->fs;
    OVRIN_ASSERT(get_root(tracee) != nullptr);
    OVRIN_ASSERT(fs->bindings.pending != nullptr);
    OVRIN_ASSERT(fs->bindings.guest == nullptr && fs->bindings.host == nullptr);

    fs->bindings.guest = new_bindings_head(fs);
    fs->bindings.host = new_bindings_head(fs);
    if (fs->bindings.guest == nullptr || fs->bindings.host == nullptr) {
        note(tracee, ERROR, INTERNAL, "can't allocate enough memory");
        // talloc_free accepts null, so whichever head was made is released. The pointers are then
        // cleared, as get_root would take a non-null guest list for a filled one.
        talloc_free(fs->bindings.guest);
        talloc_free(fs->bindings.host);
        fs->bindings.guest = nullptr;
        fs->bindings.host = nullptr;
        return -1;
    }

    Bindings *pending = fs->bindings.pending;
    // The root must be handled first: get_root asserts that the guest list is not empty and ends
    // with "/", which holds for the other bindings once the root is in.
    OVRIN_ASSERT(strcmp(pending->last->guest.path, "/") == 0);

    // From the root towards the deepest bindings, so that every guest path is canonicalized
    // through the bindings that lie above it.
    for (Binding *binding = pending->last; binding != nullptr;) {
        Binding *previous = binding == pending->first ? nullptr : binding->pending.prev;
        initialize_binding(tracee, binding);
        binding = previous;
    }

    // The destructor recognizes the list by comparing it with this pointer, so it is cleared after
    // the free. Bindings that reached the guest and host lists survive through those references.
    talloc_free(fs->bindings.pending);
    fs->bindings.pending = nullptr;

    if (tracee->verbose > 0) {
        Bindings *head = fs->bindings.guest;
        for (Binding *binding = head->first; binding != nullptr;
             binding = next_in_list(head, binding, GUEST)) {
            if (compare_paths(binding->host.path, binding->guest.path) == PATHS_ARE_EQUAL)
                note(tracee, INFO, USER, "binding = %s", binding->host.path);
            else
                note(tracee, INFO, USER, "binding = %s:%s", binding->host.path,
                     binding->guest.path);
        }
    }
    return 0;
}

// Finds the deepest binding that holds an absolute path. With /usr/lib and / bound, /usr/lib/x
// gives /usr/lib, and /usr/bin gives /.
const Binding *get_binding(const Tracee *tracee, Side side, const char *path)
{
    OVRIN_ASSERT(path != NULL && path[0] == '/');
    OVRIN_ASSERT(side == GUEST || side == HOST);

    Bindings *head = head_of(tracee, side);
    if (head == nullptr)
        return nullptr;

    // Inside a guest root that is not "/", host paths go back to the guest by stripping the
    // root, not through a binding.
    if (side == HOST) {
        const char *root = get_root(tracee);
        if (root != nullptr && strcmp(root, "/") != 0 && belongs_to_guestfs(tracee, path))
            return nullptr;
    }

    size_t length = strlen(path);
    for (Binding *binding = head->first; binding != nullptr;
         binding = next_in_list(head, binding, side)) {
        const Path *ref = path_of(binding, side);
        Comparison comparison = compare_paths2(ref->path, ref->length, path, length);
        if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX)
            return binding;
    }
    return nullptr;
}

// Looks strictly below the path: a binding at /usr/lib counts for /usr, one at /usr itself does
// not.
bool has_binding_below(const Tracee *tracee, const char *guest_path)
{
    Bindings *head = head_of(tracee, GUEST);
    if (head == nullptr)
        return false;
    size_t length = strlen(guest_path);
    for (Binding *binding = head->first; binding != nullptr;
         binding = next_in_list(head, binding, GUEST)) {
        if (compare_paths2(guest_path, length, binding->guest.path, binding->guest.length) ==
            PATH1_IS_PREFIX)
            return true;
    }
    return false;
}

// The string belongs to the binding, so it must not be used after that binding is removed.
const char *get_path_binding(const Tracee *tracee, Side side, const char *path)
{
    const Binding *binding = get_binding(tracee, side, path);
    if (binding == nullptr)
        return nullptr;
    return path_of(binding, side)->path;
}

// The host path of the guest's root. It works before initialize_bindings too, from the pending
// list, and is null while no root has been queued there.
const char *get_root(const Tracee *tracee)
{
    if (tracee == nullptr || tracee->fs == nullptr)
        return nullptr;

    if (tracee->fs->bindings.guest != nullptr) {
        OVRIN_ASSERT(!CIRCLEQ_EMPTY(tracee->fs->bindings.guest));
        const Binding *root = tracee->fs->bindings.guest->last;
        OVRIN_ASSERT(strcmp(root->guest.path, "/") == 0);
        return root->host.path;
    }

    const Bindings *pending = tracee->fs->bindings.pending;
    if (pending == nullptr || CIRCLEQ_EMPTY(pending))
        return nullptr;
    if (strcmp(pending->last->guest.path, "/") != 0)
        return nullptr;
    return pending->last->host.path;
}

// Rewrites the path in place towards the other side. Returns 1 when it changed, 0 when the binding
// has equal sides, -ENOENT when no binding holds the path and -ENAMETOOLONG when the result does
// not fit. With /srv/data bound to /data, the guest's /data/x becomes /srv/data/x.
int substitute_binding(const Tracee *tracee, Side side, char path[OVRIN_PATH_MAX])
{
    const Binding *binding = get_binding(tracee, side, path);
    if (binding == nullptr)
        return -ENOENT;
    if (!binding->need_substitution)
        return 0;

    const Path *from = side == GUEST ? &binding->guest : &binding->host;
    const Path *to = side == GUEST ? &binding->host : &binding->guest;
    int status = substitute_path_prefix(path, from->length, to->path, to->length);
    if (status < 0)
        return -ENAMETOOLONG;
    return 1;
}

// Adds a binding straight to the guest and host lists, which must exist already. The paths are
// stored as given, without canonicalization, so the caller passes them in final form. The context
// owns the binding, and remove_bindings_below can find it there.
Binding *insort_binding3(const Tracee *tracee, const void *context, const char *host,
                         const char *guest)
{
    if (strlen(host) >= OVRIN_PATH_MAX || strlen(guest) >= OVRIN_PATH_MAX)
        return nullptr;

    Binding *binding = new_zeroed<Binding>(context, "Binding");
    if (binding == nullptr)
        return nullptr;

    strcpy(binding->host.path, host);
    strcpy(binding->guest.path, guest);
    binding->host.length = strlen(host);
    binding->guest.length = strlen(guest);
    binding->need_substitution = compare_paths(host, guest) != PATHS_ARE_EQUAL;

    insort_binding(tracee, GUEST, binding);
    insort_binding(tracee, HOST, binding);
    return binding;
}

// A caller must not use the binding afterwards unless another talloc owner still holds it. Lists
// that do not exist are skipped.
void remove_binding_from_all_lists(const Tracee *tracee, Binding *binding)
{
    // Dropping the last reference may free the binding: decide first which lists hold it.
    const Side sides[] = {PENDING, GUEST, HOST};
    bool linked[3];
    for (int i = 0; i < 3; i++)
        linked[i] = head_of(tracee, sides[i]) != nullptr && is_linked(binding, sides[i]);

    for (int i = 0; i < 3; i++) {
        if (linked[i])
            unlink_binding(head_of(tracee, sides[i]), sides[i], binding);
    }
}

// Runs as the destructor of a list head, where a result of -1 would make talloc refuse the free.
int remove_bindings(Bindings *list)
{
    FileSystemNameSpace *fs =
        fetch_named<FileSystemNameSpace>(talloc_parent(list), "FileSystemNameSpace");
    fetch_named<Tracee>(talloc_parent(fs), "Tracee");

    Side side;
    // The side decides which of a binding's links is followed, and the head does not record it, so
    // it is found by identity. A head that the namespace does not point to has no known side and
    // must be empty.
    if (list == fs->bindings.pending)
        side = PENDING;
    else if (list == fs->bindings.guest)
        side = GUEST;
    else if (list == fs->bindings.host)
        side = HOST;
    else {
        OVRIN_ASSERT(CIRCLEQ_EMPTY(list));
        return 0;
    }

    // Each unlinking moves head->first on, and the last one sets it to null, which ends the loop.
    while (!CIRCLEQ_EMPTY(list))
        unlink_binding(list, side, list->first);

    list->first = nullptr;
    list->last = nullptr;
    return 0;
}

// Bindings created in a tracee's lifetime may sit in lists shared with other tracees.
static void collect_binding(const void *chunk, int, int, int is_reference, void *found)
{
    // A reference shows that a list uses the binding, not that this context owns it, so references
    // are passed over.
    if (!is_reference && has_name(chunk, "Binding"))
        static_cast<std::vector<Binding *> *>(found)->push_back(
            static_cast<Binding *>(const_cast<void *>(chunk)));
}

// Takes the bindings that a context owns out of the tracee's lists. Freeing the context would not
// be enough, as the lists' references would keep them alive and active.
void remove_bindings_below(Tracee *tracee, const void *context)
{
    std::vector<Binding *> found;
    // Collected first and removed afterwards, since unlinking changes the talloc tree being
    // walked. The walk goes at most 100 levels deep.
    talloc_report_depth_cb(context, 0, 100, collect_binding, &found);
    for (Binding *binding : found)
        remove_binding_from_all_lists(tracee, binding);
}
