#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/prctl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cli/ovrin.h"
#include "common/note.h"
#include "common/talloc.h"
#include "extension/fake_files.h"
#include "path/binding.h"
#include "path/canon.h"
#include "path/path.h"
#include "tracee/extension.h"
#include "tracee/tracee.h"
#include "tracer/event.h"

namespace
{

bool refused_quietly = false;
// Only a mistake of the command line ends with the pointer to the help.
bool options_parsed = false;
int failure_status = EXIT_FAILURE;

// Hooks run in a chain: each one's non-negative result is the next one's cursor.
int call_hook(StartupHook hook, Tracee *tracee, const Cli *cli, int argc, char *argv[], int cursor)
{
    if (hook == nullptr)
        return cursor;
    return hook(tracee, cli, argc, argv, cursor);
}

// The option form that `argument` starts with, first in table order.
const Argument *find_option_form(const Cli *cli, const char *argument, const Option **found)
{
    for (const Option *option = cli->options; option->option_class != nullptr; option++) {
        for (int i = 0; i < MAX_OPTION_ARGUMENTS && option->arguments[i].name != nullptr; i++) {
            const Argument *form = &option->arguments[i];
            if (strncmp(argument, form->name, strlen(form->name)) == 0) {
                *found = option;
                return form;
            }
        }
    }
    return nullptr;
}

// The guest working directory, canonical in the guest, in `result`; falls back to "/" when
// the requested one is not usable there.
int resolve_guest_cwd(Tracee *tracee, char result[OVRIN_PATH_MAX])
{
    const char *cwd = tracee->fs->cwd;
    char base[OVRIN_PATH_MAX];
    int status = 0;
    if (cwd[0] == '/')
        strcpy(base, "/");
    else
        status = get_working_directory(nullptr, base);
    if (status < 0) {
        note(tracee, ERROR, INTERNAL, "getcwd: %s", strerror(-status));
        return -1;
    }

    char joined[OVRIN_PATH_MAX];
    status = join_paths(3, joined, base, cwd, ".");
    if (status < 0) {
        note(tracee, ERROR, INTERNAL, "getcwd: %s", strerror(-status));
        return -1;
    }

    strcpy(result, "/");
    status = canonicalize(tracee, joined, true, result, 0);
    if (status < 0) {
        // Named as the user gave it, not as joined for the walk.
        char shown[OVRIN_PATH_MAX];
        if (cwd[0] == '/' || join_paths(2, shown, base, cwd) < 0)
            snprintf(shown, sizeof(shown), "%s", cwd);
        note(tracee, WARNING, USER, "can't chdir(\"%s\") in the guest rootfs: %s", shown,
             strerror(-status));
        note(tracee, INFO, USER, "default working directory is now \"/\"");
        strcpy(result, "/");
    }
    chop_finality(result);
    return 0;
}

void print_config(Tracee *tracee, char *const command_argv[])
{
    if (tracee->qemu != nullptr)
        note(tracee, INFO, USER, "host rootfs = %s", "/host-rootfs");
    if (tracee->glue != nullptr)
        note(tracee, INFO, USER, "glue rootfs = %s", tracee->glue);
    note(tracee, INFO, USER, "exe = %s", tracee->exe);
    print_argv(tracee, "argv", command_argv);
    print_argv(tracee, "qemu", tracee->qemu);
    note(tracee, INFO, USER, "initial cwd = %s", tracee->fs->cwd);
    note(tracee, INFO, USER, "verbose level = %d", tracee->verbose);
    broadcast_event(tracee, SHOW_CONFIG, 0, 0);
}

void explain_failed_launch(const Tracee *tracee, int status)
{
    errno = -status;
    note(tracee, ERROR, SYSTEM, "execve(\"%s\")", tracee->exe);

    const char *preload = getenv("LD_PRELOAD");
    if (status == -EPERM && getenv("OVRIN_NO_SECCOMP") == nullptr) {
        note(tracee, INFO, USER,
             "It seems your kernel contains this bug: "
             "a kernel bug report about execve under ptrace with seccomp\n"
             "To workaround it, set the env. variable OVRIN_NO_SECCOMP to 1.");
    } else if (status == -ENOENT && preload != nullptr &&
               strstr(preload, "libkestal-exec.so") != nullptr) {
        note(tracee, INFO, USER,
             "It seems that kestal-exec is active and is prepending /data/data/com.kestal/... "
             "to executable paths\n"
             "If this is path is not available inside ovrin, please \"unset LD_PRELOAD\"");
    } else {
        note(tracee, INFO, USER,
             "possible causes:\n"
             "  * the program is a script but its interpreter (eg. /bin/sh) was not found;\n"
             "  * the program is an ELF but its interpreter (eg. ld-linux.so) was not found;\n"
             "  * the program is a foreign binary but qemu was not specified;\n"
             "  * qemu does not work correctly (if specified);\n"
             "  * the loader was not found or doesn't work.");
    }
}

// Ends the command line that the kernel shows at `length` bytes, where the kernel lets an
// unprivileged process move its own bounds (PR_SET_MM_MAP with the others as they are).
void end_command_line(size_t length)
{
    FILE *stat = fopen("/proc/self/stat", "re");
    if (stat == nullptr)
        return;
    char line[2048];
    bool read = fgets(line, sizeof(line), stat) != nullptr;
    fclose(stat);
    const char *fields = read ? strrchr(line, ')') : nullptr;
    if (fields == nullptr)
        return;
    // Fields from the third on: 26 to 28 and 45 to 51 are the ones the map needs.
    unsigned long long value[52] = {};
    const char *cursor = fields + 2;
    for (int field = 3; field <= 51 && *cursor != '\0'; field++) {
        char *end = nullptr;
        value[field] = strtoull(cursor, &end, 10);
        if (end == cursor) {
            // The state letter.
            end = const_cast<char *>(cursor) + 1;
        }
        cursor = *end == ' ' ? end + 1 : end;
    }
    prctl_mm_map map = {};
    map.start_code = value[26];
    map.end_code = value[27];
    map.start_stack = value[28];
    map.start_data = value[45];
    map.end_data = value[46];
    map.start_brk = value[47];
    map.brk = static_cast<uint64_t>(syscall(SYS_brk, 0));
    map.arg_start = value[48];
    map.arg_end = value[48] + length;
    map.env_start = value[50];
    map.env_end = value[51];
    map.exe_fd = static_cast<uint32_t>(-1);
    if (map.arg_start != 0 && map.arg_start + length <= value[49])
        prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof(map), 0);
}

// What others see of the tracer in /proc/PID/cmdline, once the command line has served: its
// name and the guest's command, and no host path of the options. The kernel shows the strings
// where it put them, one after the other, up to their end.
void hide_options(const char *name, int argc, char *argv[], int index)
{
    char *area = argv[0];
    size_t size = static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) + 1 - area);
    end_command_line(write_shown_command_line(area, size, name, &argv[index]));
}

// Steps from the parsed command line to a launched command; returns only on failure, or in a
// forked child whose execve failed.
void start(Tracee *tracee, const Cli *cli, int argc, char *argv[])
{
    int index = parse_config(tracee, cli, argc, argv);
    if (argc == 1) {
        print_usage(tracee, cli, false);
        return;
    }
    if (index < 0)
        return;
    // What fails from here on is no mistake of the command line's.
    options_parsed = true;

    int cursor = call_hook(cli->pre_initialize_bindings, tracee, cli, argc, argv, index);
    if (cursor < 0 || initialize_bindings(tracee) < 0)
        return;
    cursor = call_hook(cli->post_initialize_bindings, tracee, cli, argc, argv, cursor);
    if (cursor < 0)
        return;
    cursor = call_hook(cli->pre_initialize_cwd, tracee, cli, argc, argv, cursor);
    if (cursor < 0)
        return;

    char path[OVRIN_PATH_MAX];
    if (resolve_guest_cwd(tracee, path) < 0)
        return;
    int status = set_guest_cwd(tracee, path);
    if (status < 0) {
        note(tracee, ERROR, INTERNAL, "can't set the working directory \"%s\": %s", path,
             strerror(-status));
        return;
    }
    setenv("PWD", tracee->fs->cwd, 1);

    cursor = call_hook(cli->post_initialize_cwd, tracee, cli, argc, argv, cursor);
    if (cursor < 0)
        return;
    cursor = call_hook(cli->pre_initialize_exe, tracee, cli, argc, argv, cursor);
    if (cursor < 0)
        return;

    const char *command = index < argc ? argv[index] : "/bin/sh";
    status = which(tracee, nullptr, path, command);
    if (status < 0) {
        // As chroot, env and timeout say it: a command that can't be run, one not found.
        failure_status = status == -EACCES ? 126 : 127;
        return;
    }
    if (detranslate_path(tracee, path, nullptr) < 0)
        return;
    tracee->exe = dup_string(tracee, path, "$exe");
    if (tracee->exe == nullptr)
        return;
    if (call_hook(cli->post_initialize_exe, tracee, cli, argc, argv, cursor) < 0)
        return;

    if (tracee->verbose >= 1)
        print_config(tracee, &argv[index]);

    pid_t tracer = getpid();
    status = launch_process(tracee, &argv[index]);
    if (status >= 0) {
        hide_options(cli->name, argc, argv, index);
        int exit_status = event_loop();
        save_fake_state();
        release_file_record();
        exit(exit_status);
    }
    explain_failed_launch(tracee, status);
    // A child whose program could not start leaves at once: the tracer's clean-ups are not its.
    if (getpid() != tracer)
        _exit(EXIT_FAILURE);
}

} // namespace

void refuse_start_quietly()
{
    refused_quietly = true;
}

void read_verbose_environment(Tracee *tracee)
{
    const char *text = getenv("OVRIN_VERBOSE");
    if (text == nullptr)
        return;
    tracee->verbose = static_cast<int>(strtol(text, nullptr, 10));
    global_verbose_level = tracee->verbose;
}

void ovrin_main(int argc, char *argv[])
{
    // Registered first so that it runs after the leak report: the tracking context itself
    // would otherwise outlive the process's clean-up and trip leak checkers.
    atexit(talloc_disable_null_tracking);
    talloc_enable_leak_report();
    talloc_set_log_stderr();

    // A test may run the whole program more than once in one process.
    refused_quietly = false;
    options_parsed = false;
    failure_status = EXIT_FAILURE;
    install_tracer_hooks();
    Tracee *tracee = get_tracee(nullptr, 0, true);
    if (tracee != nullptr) {
        tracee->pid = getpid();
        read_verbose_environment(tracee);
        tracee->tool_name = get_ovrin_cli()->name;
        start(tracee, get_ovrin_cli(), argc, argv);
        talloc_free(tracee);
        release_file_record();
    }

    if (!exit_failure)
        exit(EXIT_SUCCESS);
    if (refused_quietly || options_parsed)
        exit(failure_status);
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "ovrin";
    const char *slash = strrchr(program, '/');
    fflush(stdout); // the usage text, if any, before the fatal line
    fprintf(stderr, "fatal error: see `%s --help`.\n", slash != nullptr ? slash + 1 : program);
    exit(EXIT_FAILURE);
}

int parse_config(Tracee *tracee, const Cli *cli, int argc, char *argv[])
{
    OptionHandler pending = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];

        if (pending != nullptr) {
            int status = pending(tracee, cli, argument);
            pending = nullptr;
            if (status < 0)
                return status;
            continue;
        }

        if (argument[0] != '-')
            return i;

        const Option *option = nullptr;
        const Argument *form = find_option_form(cli, argument, &option);
        if (form == nullptr) {
            note(tracee, ERROR, USER, "unknown option '%s'.", argument);
            return -1;
        }

        size_t length = strlen(form->name);
        char separator = form->separator;
        if (argument[length] != '\0' && argument[length] != separator) {
            if (separator != 0)
                note(tracee, ERROR, USER, "option '%s' and its value must be separated by '%c'.",
                     form->name, separator);
            else
                note(tracee, ERROR, USER, "option '%s' expects no value.", form->name);
            return -1;
        }

        int status = 0;
        if (form->value_name == nullptr) {
            status = option->handler(tracee, cli, nullptr);
        } else if (argument[length] == separator) {
            status = option->handler(tracee, cli, &argument[length + 1]);
        } else if (separator == ' ') {
            if (i + 1 == argc) {
                note(tracee, ERROR, USER, "missing value for option '%s'.", argument);
                return -1;
            }
            pending = option->handler;
        } else {
            note(tracee, ERROR, USER, "option '%s' and its value must be separated by '%c'.",
                 form->name, separator);
            return -1;
        }
        if (status < 0)
            return status;
    }
    return argc;
}

const char *expand_front_variable(const void *context, const char *text)
{
    if (text[0] != '$')
        return text;

    const char *slash = strchr(text, '/');
    if (slash == nullptr) {
        const char *value = getenv(text + 1);
        return value != nullptr ? value : text;
    }

    size_t name_length = slash - (text + 1);
    if (name_length == 0)
        return text;
    char *name = talloc_strndup(context, text + 1, name_length);
    if (name == nullptr)
        return text;
    const char *value = getenv(name);
    talloc_free(name);
    if (value == nullptr)
        return text;

    char *expanded = talloc_asprintf(context, "%s%s", value, slash);
    if (expanded == nullptr)
        return text;
    talloc_set_name_const(expanded, "$path");
    return expanded;
}

size_t write_shown_command_line(char *area, size_t size, const char *name, char *const command[])
{
    // The strings may lie where the first ones go: all are taken before any is written.
    std::string shown;
    for (size_t i = 0; i == 0 || command[i - 1] != nullptr; i++) {
        const char *text = i == 0 ? name : command[i - 1];
        size_t length = strlen(text) + 1;
        if (shown.size() + length > size)
            break;
        shown.append(text, length);
    }
    memcpy(area, shown.data(), shown.size());
    memset(area + shown.size(), 0, size - shown.size());
    return shown.size();
}
