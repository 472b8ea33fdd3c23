/*
 * Scans a process's status file line by line and parses the number after the wanted field's colon.
 */
#include "common/proc_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int read_proc_status_number(pid_t pid, const char *field, int base, unsigned long long *value)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE *status = fopen(path, "re");
    if (status == nullptr)
        return -ENOENT;
    size_t length = strlen(field);
    int result = -ENOENT;
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
        // The colon rules out longer names: "Cpus_allowed" doesn't match "Cpus_allowed_list:".
        if (strncmp(line, field, length) != 0 || line[length] != ':')
            continue;
        char *end = nullptr;
        unsigned long long number = strtoull(line + length + 1, &end, base);
        // Without digits strtoull leaves end at the start: *value stays untouched and -ENOENT is
        // returned.
        if (end != line + length + 1) {
            *value = number;
            result = 0;
        }
        break;
    }
    fclose(status);
    return result;
}
