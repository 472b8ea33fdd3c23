/* ptracer CASE: a small debugger. Each case traces a child of its own and prints what it saw,
 * in terms that do not depend on pids or addresses, so that a run under a tracer can be compared
 * with a run on the bare kernel. */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#define REG_NUMBER(block) ((block).orig_rax)
#define REG_ARG1(block) ((block).rdi)
#define REG_RESULT(block) ((block).rax)
#define REG_PC(block) ((block).rip)
/* The trap of int3 leaves the instruction pointer after it. */
#define BREAKPOINT_SKIP 0
typedef struct user_regs_struct regs_t;
#elif defined(__aarch64__)
#define REG_NUMBER(block) ((block).regs[8])
#define REG_ARG1(block) ((block).regs[0])
#define REG_RESULT(block) ((block).regs[0])
#define REG_PC(block) ((block).pc)
#define BREAKPOINT_SKIP 4
typedef struct user_regs_struct regs_t;
#endif

/* PTRACE_GETREGS, which only some processors have: the others refuse it. */
#define REQUEST_GETREGS ((enum __ptrace_request)12)

/* Calls that a case makes on purpose, and looks for among the child's calls. */
#define MARK_FD 12345

static volatile long cell = 0x1122334455667788L;

static const char *errname(int error)
{
    switch (error) {
    case 0:
        return "0";
    case EPERM:
        return "EPERM";
    case ESRCH:
        return "ESRCH";
    case EIO:
        return "EIO";
    case EFAULT:
        return "EFAULT";
    case EBADF:
        return "EBADF";
    case ECHILD:
        return "ECHILD";
    case EINVAL:
        return "EINVAL";
    case ENOSYS:
        return "ENOSYS";
    default:
        return "other";
    }
}

/* A wait status as text. */
static const char *show(int status)
{
    static char text[64];
    if (WIFEXITED(status))
        snprintf(text, sizeof(text), "exited %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof(text), "killed by %d", WTERMSIG(status));
    else if (WIFSTOPPED(status))
        snprintf(text, sizeof(text), "stopped 0x%x", status >> 8);
    else
        snprintf(text, sizeof(text), "status 0x%x", status);
    return text;
}

static int wait_for(pid_t pid)
{
    int status = 0;
    pid_t got = waitpid(pid, &status, __WALL);
    if (got != pid) {
        printf("waitpid: %s\n", got < 0 ? errname(errno) : "another pid");
        exit(1);
    }
    return status;
}

static void print_wait(const char *label, pid_t pid)
{
    printf("%s: %s\n", label, show(wait_for(pid)));
}

/* Waits for the end of `pid`, passing on the signals that stop it on the way. */
static void print_end(const char *label, pid_t pid)
{
    int status = wait_for(pid);
    while (WIFSTOPPED(status)) {
        printf("%s: signal %d on the way\n", label, WSTOPSIG(status));
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)WSTOPSIG(status));
        status = wait_for(pid);
    }
    printf("%s: %s\n", label, show(status));
}

/* A result as the raw system call gives it: a value, or minus an error name. */
static void print_result(const char *label, long result)
{
    if (result < 0)
        printf("%s: -1 %s\n", label, errname(errno));
    else
        printf("%s: %ld\n", label, result);
}

static long raw_ptrace(long request, pid_t pid, void *addr, void *data)
{
    return syscall(SYS_ptrace, request, pid, addr, data);
}

static void pause_ms(int ms)
{
    struct timespec delay = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&delay, NULL);
}

/* A child that asks to be traced, stops, then runs `body` and exits with its result. */
static pid_t traced_child(int (*body)(void))
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0)
            _exit(100);
        raise(SIGSTOP);
        _exit(body());
    }
    return pid;
}

/* The same, once its parent is already blocked in a wait for it. */
static pid_t late_traced_child(int (*body)(void))
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        pause_ms(100);
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0)
            _exit(100);
        raise(SIGSTOP);
        _exit(body());
    }
    return pid;
}

static int marked_calls(void)
{
    syscall(SYS_dup, MARK_FD);
    syscall(SYS_close, MARK_FD);
    return 3;
}

static int get_regs(pid_t pid, regs_t *regs)
{
    struct iovec io = {regs, sizeof(*regs)};
    return (int)ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &io);
}

/* Resumes with `request` until the child ends, printing its stops at the marked calls. */
static void follow_syscalls(pid_t pid, int request, int syscall_stop)
{
    int entry = 1, status;
    for (;;) {
        ptrace(request, pid, NULL, NULL);
        status = wait_for(pid);
        if (!WIFSTOPPED(status))
            break;
        if ((status >> 8) != syscall_stop) {
            printf("other stop: %s\n", show(status));
            continue;
        }
        regs_t regs;
        get_regs(pid, &regs);
        long number = (long)REG_NUMBER(regs);
        if (entry && (number == SYS_dup || number == SYS_close) && REG_ARG1(regs) == MARK_FD)
            printf("entry: %s(%ld)\n", number == SYS_dup ? "dup" : "close", (long)REG_ARG1(regs));
        else if (!entry && (number == SYS_dup || number == SYS_close))
            printf("exit: %s = %ld\n", number == SYS_dup ? "dup" : "close", (long)REG_RESULT(regs));
        entry = !entry;
    }
    printf("end: %s\n", show(status));
}

static void case_syscall_good(void)
{
    pid_t pid = traced_child(marked_calls);
    print_wait("first stop", pid);
    print_result("setoptions", ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD));
    follow_syscalls(pid, PTRACE_SYSCALL, SIGTRAP | 0x80);
}

static void case_syscall_plain(void)
{
    pid_t pid = traced_child(marked_calls);
    print_wait("first stop", pid);
    follow_syscalls(pid, PTRACE_SYSCALL, SIGTRAP);
}

static void case_cont(void)
{
    pid_t pid = traced_child(marked_calls);
    print_wait("first stop", pid);
    follow_syscalls(pid, PTRACE_CONT, SIGTRAP | 0x80);
}

/* CONT hides the system-call stops that SYSCALL shows, until the next SYSCALL. */
static int two_phases(void)
{
    syscall(SYS_dup, MARK_FD);
    raise(SIGUSR1);
    syscall(SYS_close, MARK_FD);
    return 0;
}

static void case_cont_then_syscall(void)
{
    pid_t pid = traced_child(two_phases);
    print_wait("first stop", pid);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    int status = wait_for(pid);
    printf("after cont: %s\n", show(status));
    /* Swallow the SIGUSR1 and see the calls from here on. */
    follow_syscalls(pid, PTRACE_SYSCALL, SIGTRAP | 0x80);
}

static int check_cell(void)
{
    return cell == 0x0102030405060708L ? 0 : 1;
}

static void case_peek_poke(void)
{
    pid_t pid = traced_child(check_cell);
    print_wait("first stop", pid);
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, (void *)&cell, NULL);
    printf("peekdata: %lx errno %s\n", word, errname(errno));
    /* The system call itself stores the word and returns 0. */
    long stored = 0;
    print_result("raw peekdata", raw_ptrace(PTRACE_PEEKDATA, pid, (void *)&cell, &stored));
    printf("raw peekdata word: %lx\n", stored);
    print_result("pokedata",
                 ptrace(PTRACE_POKEDATA, pid, (void *)&cell, (void *)0x0102030405060708L));
    errno = 0;
    ptrace(PTRACE_PEEKDATA, pid, (void *)8, NULL);
    printf("peekdata at 8: errno %s\n", errname(errno));
    print_result("pokedata at 8", ptrace(PTRACE_POKEDATA, pid, (void *)8, (void *)1));
    print_result("raw peekdata to a bad address",
                 raw_ptrace(PTRACE_PEEKDATA, pid, (void *)&cell, (void *)8));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

static int dup_marker(void)
{
    long fd = syscall(SYS_dup, MARK_FD);
    return fd >= 0 ? 0 : 1;
}

/* Resumes with PTRACE_SYSCALL up to the entry of call `number` with `arg1`, its registers in
 * `regs`; -1 when the child ends first. */
static int run_to_entry(pid_t pid, long number, long arg1, regs_t *regs)
{
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
        int status = wait_for(pid);
        if (!WIFSTOPPED(status)) {
            printf("ended early: %s\n", show(status));
            return -1;
        }
        get_regs(pid, regs);
        if ((long)REG_NUMBER(*regs) == number && (long)REG_ARG1(*regs) == arg1)
            return 0;
    }
}

/* The registers at an entry stop, changed so that the call succeeds. */
static void case_regset(void)
{
    pid_t pid = traced_child(dup_marker);
    print_wait("first stop", pid);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD);
    regs_t entry;
    if (run_to_entry(pid, SYS_dup, MARK_FD, &entry) < 0)
        return;

    char big[4096];
    struct iovec io = {big, sizeof(big)};
    print_result("getregset, large buffer",
                 ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &io));
    printf("getregset length: %zu\n", io.iov_len);
    regs_t small;
    io.iov_base = &small;
    io.iov_len = 16;
    print_result("getregset, 16 bytes", ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &io));
    printf("getregset length: %zu\n", io.iov_len);

    regs_t regs;
    get_regs(pid, &regs);
    REG_ARG1(regs) = 1;
    io.iov_base = &regs;
    io.iov_len = sizeof(regs);
    print_result("setregset", ptrace(PTRACE_SETREGSET, pid, (void *)NT_PRSTATUS, &io));
    print_result("getregset of a bad type", ptrace(PTRACE_GETREGSET, pid, (void *)0x7777, &io));
    print_result("getregset to a bad iovec",
                 ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, (void *)8));

    char block[1024];
    long got = ptrace(REQUEST_GETREGS, pid, NULL, block);
    print_result("getregs", got);
    if (got == 0) {
        regs_t *same = (regs_t *)block;
        printf("getregs agrees: %d\n", REG_PC(*same) == REG_PC(regs));
    }
    print_result("getregs to a bad address", ptrace(REQUEST_GETREGS, pid, NULL, (void *)8));

    ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
    int status = wait_for(pid);
    get_regs(pid, &regs);
    printf("exit stop: %s, dup succeeded: %d\n", show(status), (long)REG_RESULT(regs) >= 0);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

/* A child that ends at once (with 3 after a vfork, 7 after a fork), waited for. */
static int child_by(int by_vfork)
{
    fflush(stdout);
    pid_t pid = by_vfork ? vfork() : fork();
    if (pid == 0)
        _exit(by_vfork ? 3 : 7);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) + 10 : 1;
}

static int fork_one(void)
{
    return child_by(0);
}

/* A fork event, the new child traced from its first SIGSTOP, and its end seen by the ptracer
 * after it is long gone. */
static void case_fork_event(void)
{
    pid_t pid = traced_child(fork_one);
    print_wait("first stop", pid);
    print_result("setoptions", ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACEFORK));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    int status = wait_for(pid);
    printf("event: %s\n", show(status));
    unsigned long grandchild = 0;
    print_result("geteventmsg", ptrace(PTRACE_GETEVENTMSG, pid, NULL, &grandchild));
    print_wait("new child", (pid_t)grandchild);
    ptrace(PTRACE_CONT, (pid_t)grandchild, NULL, NULL);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    pause_ms(100);
    /* Its parent sees its end only after its ptracer. */
    print_wait("new child end", (pid_t)grandchild);
    print_end("child end", pid);
    print_result("wait for more", waitpid(-1, NULL, __WALL));
}

static int vfork_one(void)
{
    return child_by(1);
}

/* A vfork event, then the vfork-done event only for a ptracer that asks for it too. */
static void vfork_events(long options)
{
    pid_t pid = traced_child(vfork_one);
    print_wait("first stop", pid);
    print_result("setoptions", ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)options));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    printf("event: %s\n", show(wait_for(pid)));
    unsigned long grandchild = 0;
    print_result("geteventmsg", ptrace(PTRACE_GETEVENTMSG, pid, NULL, &grandchild));
    print_wait("new child", (pid_t)grandchild);
    ptrace(PTRACE_CONT, (pid_t)grandchild, NULL, NULL);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    if ((options & PTRACE_O_TRACEVFORKDONE) != 0) {
        printf("event: %s\n", show(wait_for(pid)));
        ptrace(PTRACE_CONT, pid, NULL, NULL);
    }
    print_wait("new child end", (pid_t)grandchild);
    print_end("child end", pid);
    print_result("wait for more", waitpid(-1, NULL, __WALL));
}

static void case_vfork_done(void)
{
    vfork_events(PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE);
}

static void case_vfork_without_done(void)
{
    vfork_events(PTRACE_O_TRACEVFORK);
}

/* Without the option the fork is not reported and the new child is not traced. */
static void case_fork_untraced(void)
{
    pid_t pid = traced_child(fork_one);
    print_wait("first stop", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_end("child end", pid);
    print_result("wait for more", waitpid(-1, NULL, __WALL));
}

static int exit_five(void)
{
    return 5;
}

static void case_detach(void)
{
    pid_t pid = traced_child(exit_five);
    print_wait("first stop", pid);
    print_result("detach", ptrace(PTRACE_DETACH, pid, NULL, NULL));
    print_result("peek after detach", ptrace(PTRACE_PEEKDATA, pid, (void *)&cell, NULL));
    print_wait("end", pid);
}

static void case_kill(void)
{
    pid_t pid = traced_child(exit_five);
    print_wait("first stop", pid);
    print_result("kill", ptrace(PTRACE_KILL, pid, NULL, NULL));
    print_wait("end", pid);
}

/* An exit event, only with the option, and the status that its message holds. */
static void case_exit_event(void)
{
    pid_t pid = traced_child(exit_five);
    print_wait("first stop", pid);
    print_result("setoptions", ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACEEXIT));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    int status = wait_for(pid);
    printf("event: %s\n", show(status));
    unsigned long message = 0;
    print_result("geteventmsg", ptrace(PTRACE_GETEVENTMSG, pid, NULL, &message));
    printf("exit status in message: %lu\n", message >> 8);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_end("end", pid);
}

/* Spends 50 ms of processor time, then stops for its ptracer. */
static int spin_then_signal(void)
{
    struct timespec start, now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    do
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec < 50000000L);
    raise(SIGUSR1);
    return 0;
}

static long usage_ms(const struct rusage *usage)
{
    return (usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) * 1000 +
           (usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1000;
}

/* wait4 gives the usage of the ptracee with each of its stops and with its end. */
static void case_wait_usage(void)
{
    pid_t pid = traced_child(spin_then_signal);
    struct rusage usage;
    memset(&usage, 0, sizeof(usage));
    int status = 0;
    wait4(pid, &status, __WALL, &usage);
    printf("first stop: %s, usage %s\n", show(status), usage_ms(&usage) < 40 ? "small" : "large");
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    wait4(pid, &status, __WALL, &usage);
    printf("after spinning: %s, usage %s\n", show(status),
           usage_ms(&usage) < 40 ? "small" : "at least 40 ms");
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_end("end", pid);
}

static int exit_nine(void)
{
    return 9;
}

/* The ptracee ends long before its ptracer waits. */
static void case_dies_first(void)
{
    pid_t pid = traced_child(exit_nine);
    print_wait("first stop", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    pause_ms(100);
    int status = 0;
    print_result("wnohang", waitpid(pid, &status, WNOHANG | __WALL) == pid);
    printf("status: %s\n", show(status));
    print_result("wait for more", waitpid(-1, NULL, __WALL));
}

static int sleep_long(void)
{
    pause_ms(3000);
    return 0;
}

static void case_attach(void)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    print_result("attach", ptrace(PTRACE_ATTACH, pid, NULL, NULL));
    print_wait("first stop", pid);
    print_result("attach again", ptrace(PTRACE_ATTACH, pid, NULL, NULL));
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, (void *)&cell, NULL);
    printf("peekdata: %lx errno %s\n", word, errname(errno));
    print_result("detach", ptrace(PTRACE_DETACH, pid, NULL, NULL));
    pause_ms(50);
    int status = 0;
    print_result("running after detach", waitpid(pid, &status, WNOHANG | WUNTRACED));
    kill(pid, SIGTERM);
    print_wait("end", pid);
}

static void case_bad_requests(void)
{
    print_result("attach to itself", ptrace(PTRACE_ATTACH, getpid(), NULL, NULL));
    print_result("attach to no process", ptrace(PTRACE_ATTACH, 0x3fffffff, NULL, NULL));
    print_result("peek at itself", ptrace(PTRACE_PEEKDATA, getpid(), (void *)&cell, NULL));
    print_result("cont of pid -1", ptrace(PTRACE_CONT, -1, NULL, NULL));

    pid_t plain = fork();
    if (plain == 0) {
        pause_ms(3000);
        _exit(0);
    }
    print_result("peek at a child not traced", ptrace(PTRACE_PEEKDATA, plain, (void *)&cell, NULL));
    print_result("cont of a child not traced", ptrace(PTRACE_CONT, plain, NULL, NULL));
    kill(plain, SIGKILL);
    print_wait("plain child end", plain);

    pid_t pid = traced_child(sleep_long);
    print_wait("first stop", pid);
    print_result("unknown request", ptrace((enum __ptrace_request)0x7777, pid, NULL, NULL));
    print_result("cont with a bad signal", ptrace(PTRACE_CONT, pid, NULL, (void *)1000));
    print_result("getsiginfo to a bad address", ptrace(PTRACE_GETSIGINFO, pid, NULL, (void *)8));
    siginfo_t info;
    print_result("getsiginfo", ptrace(PTRACE_GETSIGINFO, pid, NULL, &info));
    printf("siginfo signal: %d\n", info.si_signo);
    print_result("wnohang while stopped and seen", waitpid(pid, NULL, WNOHANG | __WALL));
    ptrace(PTRACE_KILL, pid, NULL, NULL);
    print_wait("end", pid);
}

/* The stopped child's signal mask, read and changed; SIGKILL and SIGSTOP cannot be blocked.
 * The mask is the kernel's 8-byte one, whose size the call takes in its address argument. */
static void case_sigmask(void)
{
    pid_t pid = traced_child(sleep_long);
    print_wait("first stop", pid);
    unsigned long mask = ~0UL;
    print_result("getsigmask", ptrace(PTRACE_GETSIGMASK, pid, (void *)sizeof(mask), &mask));
    printf("mask: %#lx\n", mask);
    unsigned long wanted = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1));
    print_result("setsigmask", ptrace(PTRACE_SETSIGMASK, pid, (void *)sizeof(wanted), &wanted));
    print_result("getsigmask again", ptrace(PTRACE_GETSIGMASK, pid, (void *)sizeof(mask), &mask));
    printf("mask: %#lx\n", mask);
    print_result("getsigmask of a wrong size", ptrace(PTRACE_GETSIGMASK, pid, (void *)4, &mask));
    print_result("setsigmask of a wrong size from a bad address",
                 ptrace(PTRACE_SETSIGMASK, pid, (void *)16, (void *)8));
    print_result("getsigmask to a bad address",
                 ptrace(PTRACE_GETSIGMASK, pid, (void *)sizeof(mask), (void *)8));
    print_result("setsigmask from a bad address",
                 ptrace(PTRACE_SETSIGMASK, pid, (void *)sizeof(mask), (void *)8));
    ptrace(PTRACE_KILL, pid, NULL, NULL);
    print_wait("end", pid);
}

static int trace_me_twice(void)
{
    long second = ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    return second < 0 && errno == EPERM ? 4 : 1;
}

static void case_traceme_twice(void)
{
    pid_t pid = traced_child(trace_me_twice);
    print_wait("first stop", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

/* Two ptracees: a wait for any reports each stop once, whichever comes first. */
static void case_wait_any(void)
{
    pid_t first = traced_child(exit_five);
    pid_t second = traced_child(exit_nine);
    int first_status = -1, second_status = -1, status;
    for (int i = 0; i < 2; i++) {
        pid_t got = waitpid(-1, &status, __WALL);
        if (got == first)
            first_status = status;
        else if (got == second)
            second_status = status;
    }
    printf("first: %s\n", show(first_status));
    printf("second: %s\n", show(second_status));
    ptrace(PTRACE_CONT, second, NULL, NULL);
    print_wait("second end", second);
    ptrace(PTRACE_CONT, first, NULL, NULL);
    pid_t got = waitpid(-1, &status, __WALL);
    printf("end of the %s: %s\n", got == first ? "first" : "?", show(status));
    print_result("wait for more", waitpid(-1, NULL, __WALL));
}

static int stop_then_go_on(void)
{
    raise(SIGWINCH);
    pause_ms(100);
    printf("child: goes on after its tracer is gone\n");
    return 0;
}

static int tracer_dies_options = 0;

/* The ptracer ends while its ptracee is stopped for it: the ptracee goes on, with the signal it
 * stopped for. */
static void case_tracer_dies(void)
{
    pid_t pid = traced_child(stop_then_go_on);
    print_wait("first stop", pid);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)tracer_dies_options);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("second stop", pid);
    exit(0);
}

/* ... and takes it along when it asked for that. */
static void case_tracer_dies_exitkill(void)
{
    tracer_dies_options = PTRACE_O_EXITKILL;
    case_tracer_dies();
}

static int fork_then_go_on(void)
{
    fflush(stdout);
    pid_t new_child = fork();
    if (new_child == 0) {
        pause_ms(200);
        printf("new child: goes on after its tracer is gone\n");
        _exit(0);
    }
    /* Its new child's line first, however slow the machine. */
    waitpid(new_child, NULL, 0);
    printf("child: goes on after its tracer is gone\n");
    return 0;
}

/* The ptracer ends while a child and its new child, both seen at a stop, are stopped for it:
 * both go on, or both die with PTRACE_O_EXITKILL, which the new child has from its parent. */
static void case_tracer_dies_fork(void)
{
    pid_t pid = traced_child(fork_then_go_on);
    print_wait("first stop", pid);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)(tracer_dies_options | PTRACE_O_TRACEFORK));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("event", pid);
    unsigned long grandchild = 0;
    ptrace(PTRACE_GETEVENTMSG, pid, NULL, &grandchild);
    print_wait("new child", (pid_t)grandchild);
    exit(0);
}

static void case_tracer_dies_fork_exitkill(void)
{
    tracer_dies_options = PTRACE_O_EXITKILL;
    case_tracer_dies_fork();
}

static void case_traceme_while_waiting(void)
{
    pid_t pid = late_traced_child(exit_five);
    print_wait("first stop", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

/* A child that runs `body` once its parent has seized it: it waits for the parent's byte. */
static int seize_go[2];

static pid_t seized_child(int (*body)(void), long options)
{
    if (pipe(seize_go) < 0) {
        perror("pipe");
        exit(1);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        char byte;
        close(seize_go[1]);
        if (read(seize_go[0], &byte, 1) != 1)
            _exit(100);
        _exit(body());
    }
    close(seize_go[0]);
    print_result("seize", ptrace(PTRACE_SEIZE, pid, NULL, (void *)options));
    return pid;
}

static void let_go(void)
{
    if (write(seize_go[1], "", 1) != 1)
        perror("write");
    close(seize_go[1]);
}

static int signal_then_exit(void)
{
    raise(SIGUSR1);
    return 6;
}

/* No stop of its own: the first one the ptracer sees is the child's signal. */
static void case_seize(void)
{
    pid_t pid = seized_child(signal_then_exit, 0);
    let_go();
    print_wait("first stop", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

/* Interrupted while blocked in a call, listened to, interrupted again, then traced from
 * the call it was blocked in. */
static void case_seize_interrupt(void)
{
    pid_t pid = seized_child(marked_calls, PTRACE_O_TRACESYSGOOD);
    pause_ms(50);
    print_result("interrupt", ptrace(PTRACE_INTERRUPT, pid, NULL, NULL));
    print_wait("interrupt stop", pid);
    siginfo_t info;
    print_result("getsiginfo", ptrace(PTRACE_GETSIGINFO, pid, NULL, &info));
    printf("siginfo: signal %d event 0x%x\n", info.si_signo, (unsigned)info.si_code >> 8);
    print_result("listen", ptrace(PTRACE_LISTEN, pid, NULL, NULL));
    print_result("wnohang while listened to", waitpid(pid, NULL, WNOHANG | __WALL));
    print_result("peek while listened to", ptrace(PTRACE_PEEKDATA, pid, (void *)&cell, NULL));
    print_result("interrupt again", ptrace(PTRACE_INTERRUPT, pid, NULL, NULL));
    print_wait("second interrupt stop", pid);
    let_go();
    follow_syscalls(pid, PTRACE_SYSCALL, SIGTRAP | 0x80);
}

static int stop_itself(void)
{
    raise(SIGSTOP);
    return 8;
}

/* Seized in a group-stop, as a system-call tracer starts its command: the stop shows as an
 * event stop that can be listened to until SIGCONT ends it. */
static void case_seize_stopped(void)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(stop_itself());
    int status = 0;
    waitpid(pid, &status, WSTOPPED);
    printf("stopped by itself: %s\n", show(status));
    print_result("seize", ptrace(PTRACE_SEIZE, pid, NULL, NULL));
    print_wait("first stop", pid);
    print_result("listen", ptrace(PTRACE_LISTEN, pid, NULL, NULL));
    kill(pid, SIGCONT);
    print_wait("continued", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("signal", pid);
    /* A stop signal passed on by a seizing ptracer gives a group-stop it is shown. */
    ptrace(PTRACE_CONT, pid, NULL, (void *)SIGTSTP);
    print_wait("passed on", pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_end("end", pid);
}

/* A new child of a seized process starts with an event stop, not a SIGSTOP. */
static void case_seize_fork(void)
{
    pid_t pid = seized_child(fork_one, PTRACE_O_TRACEFORK);
    let_go();
    print_wait("event", pid);
    unsigned long grandchild = 0;
    print_result("geteventmsg", ptrace(PTRACE_GETEVENTMSG, pid, NULL, &grandchild));
    print_wait("new child", (pid_t)grandchild);
    print_result("new child listen", ptrace(PTRACE_LISTEN, (pid_t)grandchild, NULL, NULL));
    print_result("new child interrupt", ptrace(PTRACE_INTERRUPT, (pid_t)grandchild, NULL, NULL));
    print_wait("new child again", (pid_t)grandchild);
    ptrace(PTRACE_CONT, (pid_t)grandchild, NULL, NULL);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("new child end", (pid_t)grandchild);
    print_end("child end", pid);
    print_result("wait for more", waitpid(-1, NULL, __WALL));
}

static void case_seize_errors(void)
{
    print_result("seize itself", ptrace(PTRACE_SEIZE, getpid(), NULL, NULL));
    print_result("seize no process", ptrace(PTRACE_SEIZE, 0x3fffffff, NULL, NULL));
    print_result("interrupt no ptracee", ptrace(PTRACE_INTERRUPT, getppid(), NULL, NULL));

    pid_t traced = traced_child(exit_five);
    print_wait("first stop", traced);
    print_result("listen, not seized", ptrace(PTRACE_LISTEN, traced, NULL, NULL));
    print_result("interrupt, not seized", ptrace(PTRACE_INTERRUPT, traced, NULL, NULL));
    print_result("seize a ptracee", ptrace(PTRACE_SEIZE, traced, NULL, NULL));
    ptrace(PTRACE_CONT, traced, NULL, NULL);
    print_wait("end", traced);

    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    print_result("seize with an address", ptrace(PTRACE_SEIZE, pid, (void *)8, NULL));
    print_result("seize with bad options", ptrace(PTRACE_SEIZE, pid, NULL, (void *)(1L << 30)));
    print_result("seize suspending seccomp",
                 ptrace(PTRACE_SEIZE, pid, NULL, (void *)(long)PTRACE_O_SUSPEND_SECCOMP));
    print_result("seize", ptrace(PTRACE_SEIZE, pid, NULL, NULL));
    print_result("seize again", ptrace(PTRACE_SEIZE, pid, NULL, NULL));
    print_result("attach after seize", ptrace(PTRACE_ATTACH, pid, NULL, NULL));
    print_result("listen while running", ptrace(PTRACE_LISTEN, pid, NULL, NULL));
    print_result("setoptions while running", ptrace(PTRACE_SETOPTIONS, pid, NULL, NULL));
    kill(pid, SIGUSR2);
    print_wait("signal stop", pid);
    print_result("listen at a signal stop", ptrace(PTRACE_LISTEN, pid, NULL, NULL));
    print_result("setoptions with bad options",
                 ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(1L << 30)));
    print_result("kill", ptrace(PTRACE_KILL, pid, NULL, NULL));
    print_wait("end", pid);
}

/* readlinkat of /proc/self/exe by a system-call instruction right after a breakpoint, so that
 * a debugger can step over that instruction alone. */
static long readlink_after_breakpoint(char *buffer, long size)
{
    long result;
#if defined(__x86_64__)
    register long r10 __asm__("r10") = size;
    __asm__ volatile("int3\n\tsyscall"
                     : "=a"(result)
                     : "a"((long)SYS_readlinkat), "D"((long)AT_FDCWD), "S"("/proc/self/exe"),
                       "d"(buffer), "r"(r10)
                     : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x0 __asm__("x0") = AT_FDCWD;
    register long x1 __asm__("x1") = (long)"/proc/self/exe";
    register long x2 __asm__("x2") = (long)buffer;
    register long x3 __asm__("x3") = size;
    register long x8 __asm__("x8") = SYS_readlinkat;
    __asm__ volatile("brk #0\n\tsvc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3), "r"(x8) : "memory");
    result = x0;
#endif
    return result;
}

static void print_link(const char *label, long length, char *buffer)
{
    if (length < 0) {
        printf("%s: %s\n", label, errname((int)-length));
        return;
    }
    buffer[length] = 0;
    printf("%s: %s\n", label, buffer);
}

/* Both calls are stepped over: the first from the instruction, the second from its entry. */
static int readlinks_stepped(void)
{
    char first[4096], second[4096];
    long first_length = readlink_after_breakpoint(first, sizeof(first) - 1);
    long second_length =
        syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", second, sizeof(second) - 1);
    print_link("child: stepped over", first_length, first);
    print_link("child: stepped from its entry", second_length, second);
    return 0;
}

static void print_step(pid_t pid, const regs_t *before)
{
    print_wait("step", pid);
    regs_t after;
    get_regs(pid, &after);
    printf("step: pc moved by %ld, result %s\n", (long)(REG_PC(after) - REG_PC(*before)),
           (long)REG_RESULT(after) > 0 ? "a length" : "no length");
}

static void case_singlestep_syscall(void)
{
    pid_t pid = traced_child(readlinks_stepped);
    print_wait("first stop", pid);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("breakpoint", pid);
    regs_t regs;
    get_regs(pid, &regs);
    REG_PC(regs) += BREAKPOINT_SKIP;
    struct iovec io = {&regs, sizeof(regs)};
    ptrace(PTRACE_SETREGSET, pid, (void *)NT_PRSTATUS, &io);
    print_result("singlestep", ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL));
    print_step(pid, &regs);

    if (run_to_entry(pid, SYS_readlinkat, AT_FDCWD, &regs) < 0)
        return;
    printf("entry stop\n");
    print_result("singlestep", ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL));
    print_step(pid, &regs);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

/* A filter of the child's own traces its stats with data 5, and lets every other call go. */
static int stats_under_own_filter(void)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | 5),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) < 0)
        return 3;
    struct stat status;
    int failed = 0;
    for (int i = 0; i < 2; i++)
        failed += syscall(SYS_newfstatat, AT_FDCWD, "/", &status, 0) != 0;
    return failed;
}

/* The kind of the stop `pid` is in, and for a seccomp stop the filter's data. */
static void print_stop_kind(const char *label, pid_t pid)
{
    struct __ptrace_syscall_info info = {0};
    long size = ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof(info), &info);
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, pid, NULL, &message);
    if (size < 0)
        printf("%s: no syscall info (%s)\n", label, errname(errno));
    else if (info.op == PTRACE_SYSCALL_INFO_SECCOMP)
        printf("%s: seccomp, stat %s, data %u, message %lu\n", label,
               info.seccomp.nr == SYS_newfstatat ? "yes" : "no", info.seccomp.ret_data, message);
    else if (info.op == PTRACE_SYSCALL_INFO_ENTRY)
        printf("%s: entry, stat %s\n", label, info.entry.nr == SYS_newfstatat ? "yes" : "no");
    else if (info.op == PTRACE_SYSCALL_INFO_EXIT)
        printf("%s: exit %lld\n", label, (long long)info.exit.rval);
    else
        printf("%s: op %d\n", label, info.op);
}

/* The child's filter asks for a trace of its stats: a seccomp stop, after the entry for a
 * ptracer that sees entries, then the exit. */
static void case_own_filter_trace(void)
{
    pid_t pid = traced_child(stats_under_own_filter);
    print_wait("first stop", pid);
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACESECCOMP));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("after cont", pid);
    print_stop_kind("after cont", pid);
    ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
    print_wait("then", pid);
    print_stop_kind("then", pid);
    for (int i = 0; i < 3; i++) {
        ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
        print_wait("syscall", pid);
        print_stop_kind("syscall", pid);
    }
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    print_wait("end", pid);
}

struct test_case {
    const char *name;
    void (*run)(void);
};

static const struct test_case CASES[] = {
    {"syscall-good", case_syscall_good},
    {"syscall-plain", case_syscall_plain},
    {"cont", case_cont},
    {"cont-then-syscall", case_cont_then_syscall},
    {"peek-poke", case_peek_poke},
    {"regset", case_regset},
    {"fork-event", case_fork_event},
    {"fork-untraced", case_fork_untraced},
    {"vfork-done", case_vfork_done},
    {"vfork-without-done", case_vfork_without_done},
    {"detach", case_detach},
    {"kill", case_kill},
    {"exit-event", case_exit_event},
    {"dies-first", case_dies_first},
    {"attach", case_attach},
    {"bad-requests", case_bad_requests},
    {"sigmask", case_sigmask},
    {"traceme-twice", case_traceme_twice},
    {"wait-any", case_wait_any},
    {"traceme-while-waiting", case_traceme_while_waiting},
    {"tracer-dies", case_tracer_dies},
    {"tracer-dies-exitkill", case_tracer_dies_exitkill},
    {"tracer-dies-fork", case_tracer_dies_fork},
    {"tracer-dies-fork-exitkill", case_tracer_dies_fork_exitkill},
    {"seize", case_seize},
    {"seize-interrupt", case_seize_interrupt},
    {"seize-stopped", case_seize_stopped},
    {"seize-fork", case_seize_fork},
    {"seize-errors", case_seize_errors},
    {"singlestep-syscall", case_singlestep_syscall},
    {"wait-usage", case_wait_usage},
    {"own-filter-trace", case_own_filter_trace},
};

int main(int argc, char *argv[])
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (size_t i = 0; i < sizeof(CASES) / sizeof(CASES[0]); i++) {
        if (argc > 1 && strcmp(argv[1], CASES[i].name) == 0) {
            CASES[i].run();
            return 0;
        }
    }
    fprintf(stderr, "ptracer: no case %s\n", argc > 1 ? argv[1] : "(none)");
    return 2;
}
