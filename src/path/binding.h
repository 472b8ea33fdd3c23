#pragma once

// Bindings between host paths and guest paths; the guest root is the binding at "/".

#include <cstddef>

#include "common/types.h"

struct Tracee;

enum Side : int { GUEST = 0, HOST = 1, PENDING = 2 };

struct Path {
    char path[OVRIN_PATH_MAX];
    size_t length;
};

struct BindingLink {
    struct Binding *next;
    struct Binding *prev;
};

struct Binding {
    Path host;
    Path guest;
    bool need_substitution;
    BindingLink pending;
    BindingLink guest_link;
    BindingLink host_link;
};

// A list head ("Bindings"): first and last element of a circular list.
struct Bindings {
    Binding *first;
    Binding *last;
};

Binding *new_binding(Tracee *tracee, const char *host, const char *guest, bool must_exist);
int initialize_bindings(Tracee *tracee);
const Binding *get_binding(const Tracee *tracee, Side side, const char *path);
const char *get_path_binding(const Tracee *tracee, Side side, const char *path);
// Whether a binding lies strictly below the guest directory `guest_path`.
bool has_binding_below(const Tracee *tracee, const char *guest_path);
const char *get_root(const Tracee *tracee);
int substitute_binding(const Tracee *tracee, Side side, char path[OVRIN_PATH_MAX]);
Binding *insort_binding3(const Tracee *tracee, const void *context, const char *host,
                         const char *guest);
void remove_binding_from_all_lists(const Tracee *tracee, Binding *binding);
// Takes out of every list the bindings allocated below `context` (a record that goes away).
void remove_bindings_below(Tracee *tracee, const void *context);
int remove_bindings(Bindings *list);
