#include "cli/ovrin.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "cli/cli.h"
#include "common/host_fs.h"
#include "common/note.h"
#include "common/talloc.h"
#include "execve/ldso.h"
#include "extension/fake_files.h"
#include "extension/fake_root.h"
#include "extension/fix_symlink_size.h"
#include "extension/hidden_files.h"
#include "extension/kernel_compat.h"
#include "extension/link2symlink.h"
#include "extension/port_switch.h"
#include "notify/supervisor.h"
#include "path/binding.h"
#include "path/path.h"
#include "tracee/extension.h"
#include "tracee/mem.h"
#include "tracee/tracee.h"
#include "tracer/filter.h"

#ifndef OVRIN_VERSION
#define OVRIN_VERSION "unknown"
#endif

namespace
{

// An option that enables an extension. A null callback means the extension is not part of this
// build yet: the option is accepted, reported and left out of force.
struct ExtensionOption {
    const char *spelling;
    ExtensionCallback callback;
};

constexpr ExtensionOption KOMPAT = {"-k", kompat_callback};
constexpr ExtensionOption FAKE_ID0 = {"-0", fake_id0_callback};
constexpr ExtensionOption CHANGE_ID = {"-i", fake_id0_callback};
constexpr ExtensionOption LINK2SYMLINK = {"--link2symlink", link2symlink_callback};
constexpr ExtensionOption HIDDEN_FILES = {"-H", hidden_files_callback};
constexpr ExtensionOption PORT_SWITCH = {"-p", port_switch_callback};
constexpr ExtensionOption FIX_SYMLINK_SIZE = {"-L", fix_symlink_size_callback};

bool is_available(const Tracee *tracee, ExtensionCallback callback, const char *spelling)
{
    if (callback != nullptr)
        return true;
    note(tracee, WARNING, USER, "option %s is not available in this build yet; it is ignored.",
         spelling);
    return false;
}

bool is_available(const Tracee *tracee, const ExtensionOption &option)
{
    return is_available(tracee, option.callback, option.spelling);
}

// A guest root must be a directory: said plainly, since every later step would fail for it
// with a message of its own.
int check_guest_root(const Tracee *tracee, const char *path)
{
    struct stat statl;
    bool found = stat(path, &statl) == 0;
    if (found && S_ISDIR(statl.st_mode))
        return 0;
    if (!found && errno == ENOENT)
        note(tracee, ERROR, USER, "the guest root \"%s\" does not exist.", path);
    else if (found || errno == ENOTDIR)
        note(tracee, ERROR, USER, "the guest root \"%s\" is not a directory.", path);
    else
        note(tracee, ERROR, SYSTEM, "can't use the guest root \"%s\"", path);
    refuse_start_quietly();
    return -1;
}

int handle_option_r(Tracee *tracee, const Cli *, const char *value)
{
    if (check_guest_root(tracee, value) < 0)
        return -1;
    return new_binding(tracee, value, "/", true) == nullptr ? -1 : 0;
}

int handle_option_b(Tracee *tracee, const Cli *, const char *value)
{
    char *copy = dup_string(tracee->ctx, value, "$binding");
    if (copy == nullptr) {
        note(tracee, ERROR, INTERNAL, "can't allocate memory");
        return -1;
    }
    const char *host;
    const char *guest;
    split_binding_value(copy, &host, &guest);
    if (host[0] == '\0') {
        note(tracee, ERROR, USER, "option '-b': the host path is empty.");
        return -1;
    }

    // A refused binding has already been explained and must not stop start-up.
    new_binding(tracee, host, guest, true);
    return 0;
}

int handle_option_q(Tracee *tracee, const Cli *, const char *value)
{
    char **qemu = split_qemu_command(tracee, value);
    if (qemu == nullptr)
        return -1;
    talloc_free(tracee->qemu);
    tracee->qemu = qemu;

    new_binding(tracee, "/", "/host-rootfs", true);
    // Host libraries must not be preloaded into QEMU through the guest's list.
    new_binding(tracee, "/dev/null", "/etc/ld.so.preload", false);
    return 0;
}

int handle_option_w(Tracee *tracee, const Cli *, const char *value)
{
    char *cwd = dup_string(tracee->fs, value, "$cwd");
    if (cwd == nullptr)
        return -1;
    talloc_free(tracee->fs->cwd);
    tracee->fs->cwd = cwd;
    return 0;
}

int handle_option_kill_on_exit(Tracee *tracee, const Cli *, const char *)
{
    tracee->kill_on_exit = true;
    return 0;
}

int handle_option_v(Tracee *tracee, const Cli *, const char *value)
{
    int level;
    if (parse_integer_option(tracee, &level, value, "-v") < 0)
        return -1;
    tracee->verbose = level;
    global_verbose_level = level;
    return 0;
}

int handle_option_V(Tracee *, const Cli *cli, const char *)
{
    print_version(cli);
    printf("\n%s\n", cli->colophon);
    fflush(stdout);
    exit_failure = false;
    return -1;
}

int handle_option_h(Tracee *tracee, const Cli *cli, const char *)
{
    print_usage(tracee, cli, true);
    exit_failure = false;
    return -1;
}

int handle_option_k(Tracee *tracee, const Cli *, const char *value)
{
    if (!is_available(tracee, KOMPAT))
        return 0;
    Extension *previous = get_extension(tracee, KOMPAT.callback);
    if (previous != nullptr) {
        note(tracee, WARNING, USER, "option -k was already specified");
        note(tracee, INFO, USER, "only the last -k option is enabled");
        talloc_free(previous);
    }
    if (initialize_extension(tracee, KOMPAT.callback, value) < 0)
        note(tracee, WARNING, INTERNAL, "option \"-k %s\" discarded", value);
    return 0;
}

// -0, -i and -S share one fake identity: the last of them is the one in force.
void enable_fake_id(Tracee *tracee, ExtensionCallback callback, const char *spelling,
                    const char *identity)
{
    if (!is_available(tracee, callback, spelling))
        return;
    Extension *previous = get_extension(tracee, callback);
    if (previous != nullptr) {
        note(tracee, WARNING, USER, "option -i/-0/-S was already specified");
        note(tracee, INFO, USER, "only the last -i/-0/-S option is enabled");
        talloc_free(previous);
    }
    initialize_extension(tracee, callback, identity);
}

int handle_option_0(Tracee *tracee, const Cli *, const char *)
{
    enable_fake_id(tracee, FAKE_ID0.callback, FAKE_ID0.spelling, "0:0");
    return 0;
}

// "uid" or "uid:gid", decimal: a text that is no number would silently give the real IDs.
bool check_id_text(const Tracee *tracee, const char *text, const char *end)
{
    std::string id(text, end);
    char *stop = nullptr;
    errno = 0;
    long long number = id.empty() ? -1 : strtoll(id.c_str(), &stop, 10);
    if (!id.empty() && isdigit(static_cast<unsigned char>(id[0])) && errno == 0 && *stop == '\0' &&
        number < UINT32_MAX)
        return true;
    note(tracee, ERROR, USER, "option '-i': \"%s\" is not a number from 0 to %u.", id.c_str(),
         UINT32_MAX - 1);
    return false;
}

int handle_option_i(Tracee *tracee, const Cli *, const char *value)
{
    const char *colon = strchr(value, ':');
    const char *uid_end = colon != nullptr ? colon : value + strlen(value);
    if (!check_id_text(tracee, value, uid_end) ||
        (colon != nullptr && !check_id_text(tracee, colon + 1, colon + 1 + strlen(colon + 1))))
        return -1;
    enable_fake_id(tracee, CHANGE_ID.callback, CHANGE_ID.spelling, value);
    return 0;
}

// The state is read before anything is set up: a refusal leaves nothing behind.
const char *fake_state_file = nullptr;

int handle_option_fake_state(Tracee *, const Cli *, const char *value)
{
    fake_state_file = value;
    return 0;
}

int handle_option_link2symlink(Tracee *tracee, const Cli *, const char *)
{
    if (!is_available(tracee, LINK2SYMLINK))
        return 0;
    if (initialize_extension(tracee, LINK2SYMLINK.callback, nullptr) < 0)
        note(tracee, WARNING, INTERNAL, "link2symlink not initialized");
    return 0;
}

// Repeating one of these enables the extension once more: each instance does its work.
int enable_plain_extension(Tracee *tracee, const ExtensionOption &option)
{
    if (is_available(tracee, option))
        initialize_extension(tracee, option.callback, nullptr);
    return 0;
}

int handle_option_H(Tracee *tracee, const Cli *, const char *)
{
    return enable_plain_extension(tracee, HIDDEN_FILES);
}

int handle_option_p(Tracee *tracee, const Cli *, const char *)
{
    return enable_plain_extension(tracee, PORT_SWITCH);
}

int handle_option_L(Tracee *tracee, const Cli *, const char *)
{
    return enable_plain_extension(tracee, FIX_SYMLINK_SIZE);
}

// Recommended bindings of the aliases; a null entry stands for the alias's own root path.
const char *const R_BINDINGS[] = {
    "/etc/host.conf",
    "/etc/hosts",
    "/etc/hosts.equiv",
    "/etc/mtab",
    "/etc/netgroup",
    "/etc/networks",
    "/etc/passwd",
    "/etc/group",
    "/etc/nsswitch.conf",
    "/etc/resolv.conf",
    "/etc/localtime",
    "/dev/",
    "/sys/",
    "/proc/",
    "/tmp/",
    "/run/",
    "/var/run/dbus/system_bus_socket",
    "$HOME",
    nullptr,
};

const char *const S_BINDINGS[] = {
    "/etc/host.conf",
    "/etc/hosts",
    "/etc/nsswitch.conf",
    "/etc/resolv.conf",
    "/dev/",
    "/sys/",
    "/proc/",
    "/tmp/",
    "/run/shm",
    "$HOME",
    nullptr,
};

template <size_t N>
int bind_with_recommended(Tracee *tracee, const char *root, const char *const (&entries)[N])
{
    if (check_guest_root(tracee, root) < 0)
        return -1;
    if (new_binding(tracee, root, "/", true) == nullptr)
        return -1;
    for (const char *entry : entries) {
        const char *host = entry == nullptr ? root : expand_front_variable(tracee->ctx, entry);
        // A $HOME that is the host's root (as for some service accounts) would put the host's
        // root in place of the guest's.
        char resolved[PATH_MAX];
        if (entry != nullptr && resolve_host_path(host, resolved) != nullptr &&
            strcmp(resolved, "/") == 0)
            continue;
        // Recommended paths are optional: a missing one is skipped silently.
        new_binding(tracee, host, nullptr, false);
    }
    return 0;
}

int handle_option_R(Tracee *tracee, const Cli *, const char *value)
{
    return bind_with_recommended(tracee, value, R_BINDINGS);
}

int handle_option_S(Tracee *tracee, const Cli *, const char *value)
{
    enable_fake_id(tracee, FAKE_ID0.callback, "-0 (implied by -S)", "0:0");
    return bind_with_recommended(tracee, value, S_BINDINGS);
}

int pre_initialize_bindings(Tracee *tracee, const Cli *, int, char *const[], int cursor)
{
    if (tracee->fs->cwd == nullptr) {
        tracee->fs->cwd = dup_string(tracee->fs, ".", "$cwd");
        if (tracee->fs->cwd == nullptr)
            return -1;
    }
    if (get_root(tracee) == nullptr && new_binding(tracee, "/", "/", true) == nullptr)
        return -1;
    if (fake_state_file != nullptr) {
        if (get_extension(tracee, fake_id0_callback) == nullptr) {
            note(tracee, WARNING, USER, "option --fake-state is ignored without -0, -i or -S.");
        } else if (open_fake_state(fake_state_file) < 0) {
            refuse_start_quietly();
            return -1;
        }
    }
    return cursor;
}

int post_initialize_bindings(Tracee *tracee, const Cli *, int, char *const[], int cursor)
{
    if (fake_state_enabled())
        load_fake_state(get_root(tracee));
    return cursor;
}

int post_initialize_exe(Tracee *tracee, const Cli *, int, char *const[], int)
{
    if (tracee->qemu == nullptr)
        return 0;
    char path[OVRIN_PATH_MAX];
    if (which(nullptr, nullptr, path, tracee->qemu[0]) < 0)
        return -1;
    // Host programs reach it under /host-rootfs, in a path of the usual length.
    if (strlen(path) + sizeof(HOST_ROOTFS) - 1 >= OVRIN_PATH_MAX) {
        note(tracee, ERROR, USER, "option '-q': the path of '%s' is too long.", tracee->qemu[0]);
        return -1;
    }
    char *word = dup_string(tracee->qemu, path, "$qemu");
    if (word == nullptr)
        return -1;
    talloc_free(tracee->qemu[0]);
    tracee->qemu[0] = word;
    return 0;
}

constexpr const char *LOGO = R"(  ___  __   __ ____  ___  _   _
 / _ \ \ \ / /|  _ \|_ _|| \ | |
| (_) | \ V / |    / | | |  \| |
 \___/   \_/  |_|\_\|___||_|\__|)";

constexpr const char *COLOPHON =
    "Report bugs and questions to the ovrin developers through the project's tracker.\n"
    "ovrin is free software: you may copy, change and share it under the terms of its licence.";

const Option OPTIONS[] = {
    {"Regular options",
     handle_option_r,
     "Use *path* as the new guest root file-system, default is /.",
     "\tThe path usually holds an unpacked Linux distribution, inside which\n"
     "\tevery program started by ovrin is confined.  Without this option the\n"
     "\tguest root is the host's /, which is useful together with -b to move\n"
     "\thost files and directories around.\n"
     "\t\n"
     "\tThe aliases -R and -S are recommended instead: they also bind the\n"
     "\thost files that most guests need.",
     {{"-r", ' ', "path"}, {"--rootfs", '=', "path"}}},
    {"Regular options",
     handle_option_b,
     "Make the content of *path* accessible in the guest rootfs.",
     "\tThe host path is bound at the same path in the guest rootfs, unless\n"
     "\tanother location is given with the form -b *host_path*:*guest_location*.\n"
     "\tA guest location that is a symbolic link is dereferenced, so that the\n"
     "\tnew content is seen through every link that leads to it; append a '!'\n"
     "\tto bind the link itself: -b *host_path*:*guest_location!*.",
     {{"-b", ' ', "path"}, {"--bind", '=', "path"}, {"-m", ' ', "path"}, {"--mount", '=', "path"}}},
    {"Regular options",
     handle_option_q,
     "Execute guest programs through QEMU as specified by *command*.",
     "\tThe QEMU user-mode command is put in front of every guest program\n"
     "\tthat is executed, so that guest programs run on the processor that\n"
     "\tQEMU emulates.  Host programs still run natively, and the whole host\n"
     "\trootfs is bound to /host-rootfs in the guest.",
     {{"-q", ' ', "command"}, {"--qemu", '=', "command"}}},
    {"Regular options",
     handle_option_w,
     "Set the initial working directory to *path*.",
     "\tSome programs expect to be started from a given directory and do not\n"
     "\tchange to it themselves.  This option saves starting a shell only to\n"
     "\tchange directory first.",
     {{"-w", ' ', "path"}, {"--pwd", '=', "path"}, {"--cwd", '=', "path"}}},
    {"Regular options",
     handle_option_kill_on_exit,
     "Kill all processes on command exit.",
     "\tWithout this option, ovrin waits until every process has ended,\n"
     "\tincluding orphaned or detached ones that the command left behind.\n"
     "\tWith it, the remaining processes are killed as soon as the command\n"
     "\texits.",
     {{"--kill-on-exit", 0, nullptr}}},
    {"Regular options",
     handle_option_v,
     "Set the level of debug information to *value*.",
     "\tThe higher the value, the more debugging information is printed on\n"
     "\tthe standard error stream.  A negative value silences everything but\n"
     "\tfatal errors.",
     {{"-v", ' ', "value"}, {"--verbose", '=', "value"}}},
    {"Regular options",
     handle_option_V,
     "Print version, copyright, license and contact, then exit.",
     "",
     {{"-V", 0, nullptr}, {"--version", 0, nullptr}, {"--about", 0, nullptr}}},
    {"Regular options",
     handle_option_h,
     "Print the version and the command-line usage, then exit.",
     "",
     {{"-h", 0, nullptr}, {"--help", 0, nullptr}, {"--usage", 0, nullptr}}},
    {"Extension options",
     handle_option_k,
     "Make current kernel appear as kernel release *string*.",
     "\tSome C libraries refuse to start on a kernel they consider too old.\n"
     "\tThis option lets such programs run: the kernel reports the release\n"
     "\t*string*, and some features of that release that the running kernel\n"
     "\tlacks are emulated.  For instance -k 3.2 makes uname -r print 3.2.\n"
     "\tThe form \\sysname\\nodename\\release\\version\\machine\\domainname\\hwcap\\\n"
     "\tsets every field of uname and, unless hwcap is -1, the hardware\n"
     "\tcapabilities that new programs see (hexadecimal).",
     {{"-k", ' ', "string"}, {"--kernel-release", '=', "string"}}},
    {"Extension options",
     handle_option_0,
     "Make current user appear as \"root\" and fake its privileges.",
     "\tPackage managers and some other programs refuse to work without root\n"
     "\tprivileges even when they do not really need them.  This option fakes\n"
     "\tthe root identity and the success of operations such as changing the\n"
     "\towner of files or changing the root directory to /.",
     {{"-0", 0, nullptr}, {"--root-id", 0, nullptr}}},
    {"Extension options",
     handle_option_i,
     "Make current user and group appear as *string* \"uid:gid\".",
     "\tThe current user and group appear as the given uid and gid, and files\n"
     "\towned by the real user and group appear owned by them too.  The -0\n"
     "\toption is the same as -i 0:0.",
     {{"-i", ' ', "string"}, {"--change-id", '=', "string"}}},
    {"Extension options",
     handle_option_fake_state,
     "Keep the fake identity's owners, modes and devices in *file* across runs.",
     "\tWith -0, -i or -S, the owners and groups given to files, the modes\n"
     "\tthat the host refused and the device nodes made are remembered for\n"
     "\tthe run.  This option loads them from *file* at the start, when it\n"
     "\texists, and saves them there at the end and now and then meanwhile.\n"
     "\tTwo runs can't use the same *file* at the same time.",
     {{"--fake-state", ' ', "file"}}},
    {"Extension options",
     handle_option_link2symlink,
     "Replace hard links with symlinks, pretending they are really hardlinks",
     "\tHard links are emulated with symbolic links, for systems whose\n"
     "\tSELinux policy forbids hard links (Android's, for one).  Each name\n"
     "\tof a file is a link to a hidden link beside the first name (or in\n"
     "\t$OVRIN_L2S_DIR), which points at the file's data kept under a hidden\n"
     "\tname ending with the link count.  The names look and behave like\n"
     "\thard links: stat shows one file and its link count, listings show\n"
     "\tno hidden file, and the data stays until the last name goes.\n"
     "\tFor example, unpacking an archive with hard links:\n"
     "\t    ovrin --link2symlink -R ./rootfs tar -xf /archive.tar",
     {{"--link2symlink", 0, nullptr}, {"-l", 0, nullptr}}},
    {"Extension options",
     handle_option_H,
     "Hide files and directories starting with '.ovrin.' .",
     "\tDirectory listings of the guest root leave out every name that\n"
     "\tbegins with \".ovrin\"; such files are still reached by their\n"
     "\tnames, and host directories bound into the guest are listed as\n"
     "\tthey are.  For example:\n"
     "\t    ovrin -H -r ./rootfs ls -a /",
     {{"-H", 0, nullptr}}},
    {"Extension options",
     handle_option_p,
     "Modify bindings to protected ports to use a higher port number.",
     "\tA guest socket bound to a port from 1 to 1023 gets the port 2000\n"
     "\thigher, and guest clients of such ports on 127.0.0.1 or ::1 are\n"
     "\tsent there too: with -p, a guest web server on port 80 is reached\n"
     "\tfrom outside the guest on port 2080.",
     {{"-p", 0, nullptr}}},
    {"Extension options",
     handle_option_L,
     "Correct the size returned from lstat for symbolic links.",
     "\tSome host file systems report another size for a symbolic link\n"
     "\tthan the length of its target (sysfs reports 0).  With this option\n"
     "\tlstat, and fstatat and statx without following the link, report\n"
     "\tthe target's length.  For example:\n"
     "\t    ovrin -L -b /sys stat -c %s /sys/class/net/lo",
     {{"-L", 0, nullptr}}},
    {"Alias options",
     handle_option_R,
     "Alias: -r *path* + a couple of recommended -b.",
     "\tPrograms confined in the guest rootfs *path* often still need some\n"
     "\tinformation from the host: users and groups, network settings,\n"
     "\trun-time files, the user's own files.  This option is the same as\n"
     "\t-r *path* followed by these bindings, each one skipped when its host\n"
     "\tpath does not exist:\n"
     "\t\n"
     "\t    -b /etc/host.conf\n"
     "\t    -b /etc/hosts\n"
     "\t    -b /etc/hosts.equiv\n"
     "\t    -b /etc/mtab\n"
     "\t    -b /etc/netgroup\n"
     "\t    -b /etc/networks\n"
     "\t    -b /etc/passwd\n"
     "\t    -b /etc/group\n"
     "\t    -b /etc/nsswitch.conf\n"
     "\t    -b /etc/resolv.conf\n"
     "\t    -b /etc/localtime\n"
     "\t    -b /dev/\n"
     "\t    -b /sys/\n"
     "\t    -b /proc/\n"
     "\t    -b /tmp/\n"
     "\t    -b /run/\n"
     "\t    -b /var/run/dbus/system_bus_socket\n"
     "\t    -b $HOME\n"
     "\t    -b *path*",
     {{"-R", ' ', "path"}}},
    {"Alias options",
     handle_option_S,
     "Alias: -0 -r *path* + a couple of recommended -b.",
     "\tThis option is meant for building and installing packages into the\n"
     "\tguest rootfs.  Like -R it binds *path* as the root, but it also\n"
     "\tenables -0 and binds only this smaller set of host paths, which\n"
     "\tkeeps host files safe from unexpected changes:\n"
     "\t\n"
     "\t    -b /etc/host.conf\n"
     "\t    -b /etc/hosts\n"
     "\t    -b /etc/nsswitch.conf\n"
     "\t    -b /etc/resolv.conf\n"
     "\t    -b /dev/\n"
     "\t    -b /sys/\n"
     "\t    -b /proc/\n"
     "\t    -b /tmp/\n"
     "\t    -b /run/shm\n"
     "\t    -b $HOME\n"
     "\t    -b *path*",
     {{"-S", ' ', "path"}}},
    {},
};

const Cli OVRIN_CLI = {
    .name = "ovrin",
    .version = OVRIN_VERSION,
    .subtitle = "chroot, mount --bind, and binfmt_misc without privilege/setup",
    .synopsis = "ovrin [option] ... [command]",
    .colophon = COLOPHON,
    .logo = LOGO,
    .pre_initialize_bindings = pre_initialize_bindings,
    .post_initialize_bindings = post_initialize_bindings,
    .pre_initialize_cwd = nullptr,
    .post_initialize_cwd = nullptr,
    .pre_initialize_exe = nullptr,
    .post_initialize_exe = post_initialize_exe,
    .options = OPTIONS,
};

} // namespace

const Cli *get_ovrin_cli()
{
    global_tool_name = OVRIN_CLI.name;
    return &OVRIN_CLI;
}

void print_usage(Tracee *tracee, const Cli *cli, bool detailed)
{
    if (detailed)
        printf("%s %s: %s.\n\n", cli->name, cli->version, cli->subtitle);
    printf("Usage:\n  %s\n", cli->synopsis);
    if (detailed)
        printf("\n");

    const char *current_class = "none";
    for (const Option *option = cli->options; option->option_class != nullptr; option++) {
        if (strcmp(option->option_class, current_class) != 0) {
            current_class = option->option_class;
            printf("\n%s:\n", current_class);
        }

        for (int i = 0; i < MAX_OPTION_ARGUMENTS && option->arguments[i].name != nullptr; i++) {
            const Argument &argument = option->arguments[i];
            printf(i == 0 ? "  %s" : ", %s", argument.name);
            if (argument.value_name != nullptr)
                printf("%c*%s*", argument.separator, argument.value_name);
            else if (!detailed)
                printf("\t");
            if (!detailed)
                break;
        }

        if (detailed) {
            printf("\n\t%s\n", option->description);
            if (option->detail[0] != '\0')
                printf("\n%s\n\n", option->detail);
            else
                printf("\n");
        } else {
            printf("\t%s\n", option->description);
        }
    }

    broadcast_event(tracee, SHOW_USAGE, detailed ? 1 : 0, 0);

    if (detailed)
        printf("%s\n", cli->colophon);
}

void print_version(const Cli *cli)
{
    printf("%s %s\n\n", cli->logo, cli->version);
    // What a run started now would use, on this kernel.
    bool filter = syscall_filter_available();
    printf("built-in accelerators: process_vm = %s, seccomp_filter = %s, user_notif = %s\n",
           process_vm_available() ? "yes" : "no", filter ? "yes" : "no",
           filter && user_notif_available() ? "yes" : "no");
}

int parse_integer_option(const Tracee *tracee, int *result, const char *text, const char *option)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno == 0 && (value < INT_MIN || value > INT_MAX))
        errno = ERANGE;
    if (errno != 0 || end == text) {
        note(tracee, ERROR, USER, "option `%s` expects an integer value.", option);
        return -1;
    }
    *result = static_cast<int>(value);
    return 0;
}

void split_binding_value(char *value, const char **host, const char **guest)
{
    *host = value;
    char *colon = strchr(value, ':');
    if (colon == nullptr) {
        *guest = nullptr;
        return;
    }
    *colon = '\0';
    *guest = colon + 1;
}

char **split_qemu_command(const void *owner, const char *value)
{
    // Every run of spaces separates two words, so a leading run gives an empty first word.
    size_t count = 1;
    for (const char *cursor = value; *cursor != '\0'; cursor++) {
        if (cursor[0] == ' ' && cursor[1] != ' ')
            count++;
    }

    char **words = new_zeroed_array<char *>(owner, count + 1, "@qemu");
    if (words == nullptr)
        return nullptr;

    const char *start = value;
    for (size_t i = 0; i < count; i++) {
        size_t length = strcspn(start, " ");
        words[i] = talloc_strndup(words, start, length);
        if (words[i] == nullptr) {
            talloc_free(words);
            return nullptr;
        }
        talloc_set_name_const(words[i], "$qemu");
        start += length;
        start += strspn(start, " ");
    }
    words[count] = nullptr;
    return words;
}
