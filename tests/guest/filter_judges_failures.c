/* filter_judges_failures: installs a filter that fails openat with EPERM, then makes openat
 * calls that the kernel would fail for their path (a bad pointer, a missing directory, a name
 * too long) and prints each errno: the filter's answer comes first, as it judges the call before
 * the kernel reads its arguments. */
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog fprog = {sizeof(program) / sizeof(program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
        perror("seccomp");
        return 1;
    }
    static char long_name[8192];
    memset(long_name, 'a', sizeof(long_name) - 1);
    const char *paths[] = {(const char *)1, "/nonexistent/x", long_name, "/"};
    for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
        long fd = syscall(SYS_openat, AT_FDCWD, paths[i], O_RDONLY);
        printf("openat %zu: %ld %s\n", i, fd, fd < 0 ? strerror(errno) : "");
    }
    return 0;
}
