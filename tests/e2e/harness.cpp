#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char **environ;

std::string build_dir()
{
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length < 0)
        return ".";
    self[length] = '\0';
    std::string path(self);
    // <build>/tests/ovrin_e2e_tests
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

std::string ovrin_path()
{
    return build_dir() + "/ovrin";
}

std::string guest_program(const std::string &name)
{
    return build_dir() + "/tests/guest/" + name;
}

std::string guest_rootfs()
{
    return build_dir() + "/tests/rootfs";
}

std::string variant_name(const std::string &variant)
{
    return variant.empty() ? "Dynamic" : "Static";
}

static double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace
{

struct StatLine {
    char state;
    int pgrp;
    std::string name;
};

bool read_stat(int pid, StatLine &stat_line)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t open = line.find('(');
    size_t end = line.rfind(')');
    if (open == std::string::npos || end == std::string::npos || end + 2 > line.size())
        return false;
    std::istringstream fields(line.substr(end + 2));
    std::string state;
    int ppid;
    if (!(fields >> state >> ppid >> stat_line.pgrp) || state.empty())
        return false;
    stat_line.state = state[0];
    stat_line.name = line.substr(open + 1, end - open - 1);
    return true;
}

// Reads both pipes until they close or the deadline passes; false on timeout.
bool collect_output(int out, int err, RunResult &result, double deadline)
{
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        int wait_ms = static_cast<int>((deadline - now()) * 1000);
        if (wait_ms <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                sinks[i]->append(buffer, n);
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    return !timed_out;
}

// Waits for `pid` until the deadline; false on timeout.
bool wait_until(pid_t pid, int &status, double deadline)
{
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (now() >= deadline)
            return false;
        usleep(2000);
    }
}

} // namespace

// Runs `program` with the arguments `args` as run_ovrin says.
static RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                             const std::vector<std::string> &env, int timeout_seconds,
                             const std::function<void(int pid)> &during)
{
    RunResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return result;

    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; entry++)
        environment.emplace_back(*entry);
    for (const std::string &entry : env)
        environment.push_back(entry);

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // The guest gets no descriptor but the three.
        int null = open("/dev/null", O_RDONLY);
        if (null > 0) {
            dup2(null, 0);
            close(null);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> argv;
        std::string program_copy = program;
        argv.push_back(program_copy.data());
        std::vector<std::string> copies = args;
        for (std::string &arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Set the group on this side too, so that it exists before anything is asked of it.
    setpgid(pid, pid);
    result.process_group = pid;
    close(out[1]);
    close(err[1]);
    if (during)
        during(pid);

    double deadline = now() + timeout_seconds;
    int status = 0;
    bool finished =
        collect_output(out[0], err[0], result, deadline) && wait_until(pid, status, deadline);

    // Processes killed as ovrin ended may take a moment to die; stopped ones never do.
    double grace = now() + 1.0;
    for (;;) {
        result.left = processes_in_group(pid);
        std::erase_if(result.left, [pid](const LeftProcess &p) { return p.pid == pid; });
        if (result.left.empty() || now() >= grace)
            break;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    if (!finished) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.status = -1;
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

RunResult run_ovrin(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    int timeout_seconds, const std::function<void(int pid)> &during)
{
    return run_program(ovrin_path(), args, env, timeout_seconds, during);
}

RunResult run_native(const std::vector<std::string> &command, const std::vector<std::string> &env,
                     int timeout_seconds, const std::function<void(int pid)> &during)
{
    std::vector<std::string> args(command.begin() + 1, command.end());
    return run_program(command.at(0), args, env, timeout_seconds, during);
}

std::vector<LeftProcess> processes_in_group(int process_group)
{
    std::vector<LeftProcess> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        int pid = atoi(entry->d_name);
        StatLine stat_line;
        if (read_stat(pid, stat_line) && stat_line.pgrp == process_group &&
            stat_line.state != 'Z' && stat_line.state != 'X')
            found.push_back({pid, stat_line.state, stat_line.name});
    }
    closedir(proc);
    return found;
}

bool processes_left_in_group(int process_group)
{
    return !processes_in_group(process_group).empty();
}

bool wait_for_process(int process_group, const std::string &name, int timeout_seconds)
{
    double deadline = now() + timeout_seconds;
    while (now() < deadline) {
        for (const LeftProcess &process : processes_in_group(process_group))
            if (process.name == name)
                return true;
        usleep(5000);
    }
    return false;
}

char process_state(int pid)
{
    StatLine stat_line;
    return read_stat(pid, stat_line) ? stat_line.state : 0;
}

std::string describe(const RunResult &run)
{
    std::ostringstream text;
    text << "status " << run.status << "\n--- stdout:\n"
         << run.out << "--- stderr:\n"
         << run.err << "--- left in the group:";
    for (const LeftProcess &process : run.left)
        text << " " << process.pid << " (" << process.name << ") " << process.state;
    if (run.left.empty())
        text << " none";
    text << "\n";
    return text.str();
}

void PrintTo(const Accelerator &accelerator, std::ostream *out)
{
    *out << accelerator.name;
}
