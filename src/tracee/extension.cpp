/*
 * Keeps a list of extensions per tracee and hands events to their callbacks. In the talloc tree
 * the list head is a child of the tracee and the extensions are children of the head, so freeing
 * an extension unlinks it through its destructor. Both first-time setup and inheritance by a child
 * build entries through new_extension, and a callback's return value decides whether its extension
 * stays, is inherited or ends an event's round.
 */
#include "tracee/extension.h"

#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "tracee/tracee.h"

Tracee *extension_tracee(const Extension *extension)
{
    // The first parent is the list head and the second the tracee, so this lookup depends on where
    // get_or_create_list and new_extension allocate.
    const void *head = talloc_parent(extension);
    return fetch_named<Tracee>(talloc_parent(head), "Tracee");
}

static Extensions *get_or_create_list(Tracee *tracee)
{
    if (tracee->extensions == nullptr)
        tracee->extensions = new_zeroed<Extensions>(tracee, "Extensions");
    return tracee->extensions;
}

static int remove_extension(Extension *extension)
{
    // pprev holds the address of the pointer that leads here, either the head's first or the
    // previous extension's next, so the first entry needs no case of its own.
    if (extension->pprev != nullptr) {
        if (extension->next != nullptr)
            extension->next->pprev = extension->pprev;
        *extension->pprev = extension->next;
    }
    // The extension is already off the list, so get_extension can't find it, but its config is
    // still set for the callback's own cleanup.
    if (extension->callback != nullptr)
        extension->callback(extension, EXTENSION_REMOVED, 0, 0);
    extension->callback = nullptr;
    extension->config = nullptr;
    extension->filtered_sysnums = nullptr;
    extension->next = nullptr;
    extension->pprev = nullptr;
    // A talloc destructor that returns -1 refuses the free.
    return 0;
}

static Extension *new_extension(Tracee *tracee, ExtensionCallback callback)
{
    Extensions *list = get_or_create_list(tracee);
    if (list == nullptr)
        return nullptr;
    Extension *extension = new_zeroed<Extension>(list, "Extension");
    if (extension == nullptr)
        return nullptr;
    extension->callback = callback;
    extension->next = list->first;
    extension->pprev = &list->first;
    // With A listed, adding B gives B, A: A's pprev must move to B's next before first is
    // overwritten.
    if (list->first != nullptr)
        list->first->pprev = &extension->next;
    list->first = extension;
    set_destructor(extension, remove_extension);
    return extension;
}

int initialize_extension(Tracee *tracee, ExtensionCallback callback, const char *text)
{
    Extension *extension = new_extension(tracee, callback);
    if (extension == nullptr) {
        note(tracee, WARNING, INTERNAL, "can't create a new extension");
        return -1;
    }
    int status = callback(extension, EXTENSION_INIT, reinterpret_cast<word_t>(text), 0);
    // The free runs remove_extension, so a callback that failed EXTENSION_INIT still receives
    // EXTENSION_REMOVED and must cope with a partly built config.
    if (status < 0) {
        talloc_free(extension);
        return status;
    }
    return 0;
}

Extension *get_extension(const Tracee *tracee, ExtensionCallback callback)
{
    if (tracee->extensions == nullptr)
        return nullptr;
    for (Extension *extension = tracee->extensions->first; extension != nullptr;
         extension = extension->next) {
        if (extension->callback == callback)
            return extension;
    }
    return nullptr;
}

void inherit_extensions(Tracee *child, Tracee *parent, word_t clone_flags)
{
    if (parent->extensions == nullptr)
        return;
    OVRIN_ASSERT(child->extensions == nullptr || clone_flags == CLONE_RECONF);

    for (Extension *parent_extension = parent->extensions->first; parent_extension != nullptr;
         parent_extension = parent_extension->next) {
        int answer = parent_extension->callback(parent_extension, INHERIT_ASK_PARENT,
                                                reinterpret_cast<word_t>(child), clone_flags);
        // Negative means the child goes without; zero shares the parent's config by reference;
        // positive lets the child's new extension set itself up from the parent's.
        if (answer < 0)
            continue;
        Extension *extension = new_extension(child, parent_extension->callback);
        if (extension == nullptr) {
            note(parent, WARNING, INTERNAL, "can't create a new extension for pid %d", child->pid);
            continue;
        }
        if (answer > 0)
            extension->callback(extension, INHERIT_SET_CHILD,
                                reinterpret_cast<word_t>(parent_extension), clone_flags);
        else if (parent_extension->config != nullptr)
            extension->config = talloc_reference(extension, parent_extension->config);
    }
}

int broadcast_event(Tracee *tracee, ExtEvent event, word_t data1, word_t data2)
{
    if (tracee->extensions == nullptr)
        return 0;
    Extension *next;
    for (Extension *extension = tracee->extensions->first; extension != nullptr; extension = next) {
        int status = extension->callback(extension, event, data1, data2);
        next = extension->next;
        // A non-zero status ends the round: extensions further down the list, which were added
        // earlier, don't see the event.
        if (status != 0)
            return status;
    }
    return 0;
}
