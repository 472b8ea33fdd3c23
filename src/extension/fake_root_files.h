#pragma once

// The fake root's calls that change or show what the run's record of files holds: the chown and
// chmod families, mknod, the removals and renames, getdents64, the access family and the stat
// family.

#include <cerrno>

#include "extension/fake_root.h"
#include "tracee/reg.h"

inline bool is_privileged(const FakeIdentity *identity)
{
    return identity->user.effective == 0;
}

inline bool is_refusal(long result)
{
    return result == -EPERM || result == -EACCES;
}

inline long kernel_result(const Tracee *tracee)
{
    return static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
}

inline void set_result(Tracee *tracee, long result)
{
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(result));
}

inline word_t original_arg(const Tracee *tracee, Reg reg)
{
    return peek_reg(tracee, ORIGINAL, reg);
}

inline int32_t id_argument(word_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Entry handlers run at SYSENTER_END and return 0; exit handlers run at SYSEXIT_END and write
// the result themselves.
int exit_record_owner(Tracee *tracee, FakeIdentity *identity);
int exit_record_mode(Tracee *tracee, FakeIdentity *identity);
int enter_make_node(Tracee *tracee, FakeIdentity *identity);
int exit_make_node(Tracee *tracee, FakeIdentity *identity);
int enter_create(Tracee *tracee, FakeIdentity *identity);
int exit_create(Tracee *tracee, FakeIdentity *identity);
int enter_remove(Tracee *tracee, FakeIdentity *identity);
int exit_remove(Tracee *tracee, FakeIdentity *identity);
int enter_list_directory(Tracee *tracee, FakeIdentity *identity);
int exit_list_directory(Tracee *tracee, FakeIdentity *identity);
int enter_access(Tracee *tracee, FakeIdentity *identity);
int exit_access(Tracee *tracee, FakeIdentity *identity);

// After a stat call's answer, the record of its file: the structure is a `struct stat` in
// argument `buffer`, or a `struct statx`.
void show_recorded_file(Tracee *tracee, Reg buffer, bool statx_layout);

// Forgets what the entry of the current call left for its exit.
void drop_pending_change(FakeIdentity *identity);

// The kernel's decision on access `wanted` (R_OK, W_OK, X_OK bits) to a file of `owner`,
// `group` and `mode` (type and permissions) for the IDs `uid` and `gid`: 0 or -EACCES.
int decide_access(uint32_t uid, uint32_t gid, uint32_t owner, uint32_t group, uint32_t mode,
                  int wanted);
