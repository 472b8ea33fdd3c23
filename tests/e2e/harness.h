#pragma once

// Runs the ovrin binary of this build on guest programs and collects what a user would see.

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct LeftProcess {
    int pid;
    char state; // as in /proc/PID/stat: 'T' stopped, 't' stopped by a tracer, ...
    std::string name;
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal when killed, -1 after the timeout
    std::string out;
    std::string err;
    int process_group = -1;
    // Processes of the run's group still there (and not zombies) once ovrin had ended, after a
    // short grace for those that were already dying. The harness kills them afterwards.
    std::vector<LeftProcess> left;
};

// Paths inside the build tree, found from this test program's own location.
std::string build_dir();
std::string ovrin_path();
std::string guest_program(const std::string &name);
// The busybox guest root of this build, to be used read-only (see GuestRootTest for a copy).
std::string guest_rootfs();

// The two builds of every guest program, as suffixes of its name: dynamic and static.
inline constexpr const char *VARIANTS[] = {"", "-static"};

// The environment of a run with the tracer's seccomp filter, and of one without.
struct Accelerator {
    const char *name;
    std::vector<std::string> env;
};
inline const Accelerator ACCELERATORS[] = {
    {"Accelerated", {}},
    {"FullTracing", {"OVRIN_NO_SECCOMP=1"}},
};
void PrintTo(const Accelerator &accelerator, std::ostream *out);

// "Dynamic" or "Static", the part of a test's name that tells the variant.
std::string variant_name(const std::string &variant);

// Names the tests of INSTANTIATE_TEST_SUITE_P: after the variant that is their parameter, or
// after the `name` of their case.
struct VariantName {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        return variant_name(info.param);
    }
};
struct CaseName {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        return info.param.name;
    }
};

// Whether the environment of the whole run turns the tracer's system-call filter off.
inline bool filter_turned_off()
{
    return getenv("OVRIN_NO_SECCOMP") != nullptr;
}

// Whether this build is instrumented by the sanitizers, whose runtime makes x86_64's old calls
// itself (open, readlink...): a filter that refuses them kills the tracer before its main.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// Whether the environment of the whole run leaves the listener of notified calls on (the
// kernels that the suite runs on all have it).
inline bool user_notif_turned_on()
{
    return !filter_turned_off() && getenv("OVRIN_NO_USER_NOTIF") == nullptr;
}

// Whether `part` occurs in `text`.
inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Runs ovrin with `args`, extra environment `env` ("NAME=value"), standard input /dev/null, in
// a process group of its own. Kills the group after `timeout_seconds` (status -1). `during`, when
// given, is called with ovrin's pid once it is started, before its output is read: it must be
// brief.
RunResult run_ovrin(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    int timeout_seconds = 60, const std::function<void(int pid)> &during = nullptr);

// Runs `command` (its program first) without ovrin, in the same way, for a comparison.
RunResult run_native(const std::vector<std::string> &command,
                     const std::vector<std::string> &env = {}, int timeout_seconds = 60,
                     const std::function<void(int pid)> &during = nullptr);

// Waits until a live process named `name` (as in /proc/PID/comm) is in `process_group`.
bool wait_for_process(int process_group, const std::string &name, int timeout_seconds);

// The live (not zombie) processes of `process_group`.
std::vector<LeftProcess> processes_in_group(int process_group);
bool processes_left_in_group(int process_group);

// The state letter of `pid` from /proc/PID/stat, or 0 when there is no such process.
char process_state(int pid);

// Everything about a run, for failure messages.
std::string describe(const RunResult &run);
