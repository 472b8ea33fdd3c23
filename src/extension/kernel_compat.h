#pragma once

// Another kernel release (-k): uname answers from a chosen identity that sethostname and
// setdomainname change for every guest process, calls that the host kernel lacks are rewritten
// into their older equivalents, and new programs get an auxiliary vector that fits the release.

#include <cstdint>

#include "tracee/extension.h"

constexpr int UTS_FIELD_SIZE = 65;
constexpr int UTS_FIELDS = 6;

// The kernel's struct utsname, as uname writes it.
struct UtsIdentity {
    char sysname[UTS_FIELD_SIZE];
    char nodename[UTS_FIELD_SIZE];
    char release[UTS_FIELD_SIZE];
    char version[UTS_FIELD_SIZE];
    char machine[UTS_FIELD_SIZE];
    char domainname[UTS_FIELD_SIZE];
};
static_assert(sizeof(UtsIdentity) == 390);

// The "Config" of the extension, shared by every tracee.
struct KernelCompat {
    int32_t host_release;     // 0 when unknown or with OVRIN_FORCE_KOMPAT: every rule applies
    int32_t emulated_release; // that of identity.release
    UtsIdentity identity;
    word_t hwcap; // for AT_HWCAP, or (word_t)-1 to leave it alone
    // The calls that a rule can apply to on this host for this release ("SysnumFilterEntry").
    SysnumFilterEntry *sysnums;
};

// (A << 16) + (B << 8) + C of a text "A.B.C..."; missing parts count 0.
int32_t release_number(const char *text);

// Fills identity, emulated_release and hwcap from the option's text, over an identity that
// holds the host's: 0, or -1 after an error message.
int parse_utsname(KernelCompat *config, const char *text);

// Computes config->sysnums for its host and emulated releases: 0 or -ENOMEM.
int derive_kompat_sysnums(KernelCompat *config, const void *owner);

int kompat_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2);
