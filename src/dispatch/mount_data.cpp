/*
 * Rewrites the directories inside overlay option strings from guest paths to host paths, and
 * answers two questions about mounts. The string translators know nothing of the tracee: they
 * split the text, hand each directory to a callback and rebuild the string around the answers. The
 * tracee-facing functions read the guest's string, run a translator with the callback for that
 * tracee and point the register at the result. Where there is nothing to translate they return 0
 * and leave the register alone, so the kernel gives its own answer.
 */
#include "dispatch/mount_data.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "path/path.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"

namespace
{

// "lowerdir+" and "datadir+" add one layer each.
const char *const DIRECTORY_KEYS[] = {"lowerdir", "upperdir", "workdir", "lowerdir+", "datadir+"};

// The TranslateDirectory callback for a live tracee: `context` must be the Tracee itself, as both
// callers below pass it.
int translate_guest_directory(void *context, const char *guest, char host[OVRIN_PATH_MAX])
{
    return translate_path(static_cast<Tracee *>(context), host, AT_FDCWD, guest, FOLLOW_LINK);
}

// A string of the tracee's of at most a page, as the kernel copies options: 0, 1 when the
// kernel's own error comes first (nothing readable there), or -EPERM for a string that ends in
// an unreadable page, where the kernel would take the readable part.
int read_option_string(const Tracee *tracee, word_t address, std::string *text)
{
    std::string buffer(static_cast<size_t>(sysconf(_SC_PAGESIZE)), '\0');
    int status = read_string(tracee, buffer.data(), address, buffer.size());
    // Reading one byte tells the two failures apart: if even the first is unreadable the kernel
    // fails too, otherwise it would see a cut string that can't be translated faithfully.
    if (status <= 0) {
        char first;
        return read_data(tracee, &first, address, 1) < 0 ? 1 : -EPERM;
    }
    // Stops at the first NUL, which drops the unused rest of the page-sized buffer.
    text->assign(buffer.c_str());
    return 0;
}

} // namespace

bool is_overlay_directory_key(const char *key)
{
    for (const char *known : DIRECTORY_KEYS)
        if (strcmp(key, known) == 0)
            return true;
    return false;
}

int translate_overlay_directories(const char *key, const char *value, std::string *result,
                                  TranslateDirectory translate, void *context)
{
    if (strchr(value, '\\') != nullptr)
        return -EPERM;
    // Only "lowerdir" is split at colons; for the other keys, "lowerdir+" included, a colon is
    // part of the one path.
    bool list = strcmp(key, "lowerdir") == 0;
    result->clear();
    const char *start = value;
    while (true) {
        // For "/a:/b::/c" the entries are "/a", "/b", "" and "/c"; the empty one adds no text but
        // its colon is still written, so "::" survives.
        const char *end = list ? strchrnul(start, ':') : start + strlen(start);
        std::string guest(start, static_cast<size_t>(end - start));
        // An empty entry separates the data-only layers: it stays.
        if (!guest.empty()) {
            char host[OVRIN_PATH_MAX];
            int status = translate(context, guest.c_str(), host);
            // `result` then holds only the entries done so far, so callers use it only after a 0.
            if (status < 0)
                return status;
            result->append(host);
        }
        if (*end == '\0')
            return 0;
        result->push_back(':');
        start = end + 1;
    }
}

int translate_overlay_options(const char *data, std::string *result, TranslateDirectory translate,
                              void *context)
{
    result->clear();
    const char *start = data;
    while (true) {
        const char *end = strchrnul(start, ',');
        std::string option(start, static_cast<size_t>(end - start));
        // An option without '=' gives npos: the key is then the whole option, and it is copied
        // unchanged.
        size_t equal = option.find('=');
        std::string key = option.substr(0, equal);
        // In "lowerdir=/a:/b,index=off" the first option is rebuilt with both paths translated,
        // and "index=off" is copied as it stands.
        if (equal != std::string::npos && is_overlay_directory_key(key.c_str())) {
            std::string translated;
            int status = translate_overlay_directories(key.c_str(), option.c_str() + equal + 1,
                                                       &translated, translate, context);
            if (status < 0)
                return status;
            option = key + "=" + translated;
        } else if (option.find('\\') != std::string::npos &&
                   option.find("dir") != std::string::npos) {
            // An escaped separator could make any option a directory's.
            return -EPERM;
        }
        result->append(option);
        if (*end == '\0')
            return 0;
        result->push_back(',');
        start = end + 1;
    }
}

int translate_mount_data(Tracee *tracee)
{
    word_t type_address = peek_reg(tracee, CURRENT, SYSARG_3);
    word_t data_address = peek_reg(tracee, CURRENT, SYSARG_5);
    std::string type, data;
    if (type_address == 0 || data_address == 0 ||
        read_option_string(tracee, type_address, &type) != 0 || type != "overlay")
        return 0;
    int read = read_option_string(tracee, data_address, &data);
    // Nothing readable (1) becomes 0, so that the kernel reports its own error; -EPERM is passed
    // on and fails the call.
    if (read != 0)
        return read < 0 ? read : 0;
    std::string translated;
    int status =
        translate_overlay_options(data.c_str(), &translated, translate_guest_directory, tracee);
    if (status < 0)
        return status;
    // Host paths can be longer than the guest's, and the kernel copies a page at most. With
    // 4096-byte pages, 4095 characters and the terminator still fit; one more would be cut.
    if (translated.size() >= static_cast<size_t>(sysconf(_SC_PAGESIZE)))
        return -EPERM;
    return set_sysarg_data(tracee, translated.c_str(), translated.size() + 1, SYSARG_5);
}

int translate_overlay_value(Tracee *tracee, const char *key, Reg reg)
{
    std::string value;
    word_t address = peek_reg(tracee, CURRENT, reg);
    if (address == 0 || read_option_string(tracee, address, &value) != 0)
        return 0;
    std::string translated;
    int status = translate_overlay_directories(key, value.c_str(), &translated,
                                               translate_guest_directory, tracee);
    if (status < 0)
        return status;
    return set_sysarg_path(tracee, translated.c_str(), reg);
}

int find_containing_mount(pid_t pid, const char *host_path, char result[OVRIN_PATH_MAX])
{
    char name[64];
    snprintf(name, sizeof(name), "/proc/%d/mountinfo", pid);
    // The "e" opens the file close-on-exec, so a program started meanwhile doesn't inherit it.
    FILE *mounts = fopen(name, "re");
    if (mounts == nullptr)
        return -errno;
    // Length of the best match plus one, so that 0 can only mean that no mount point matched.
    size_t best = 0;
    result[0] = '\0';
    // A line is read whole: escaped paths and options can make it longer than any buffer,
    // and the rest of a split one would be read as a mount of its own.
    char *line = nullptr;
    size_t line_size = 0;
    while (getline(&line, &line_size, mounts) >= 0) {
        // The fifth field, with the kernel's octal escapes of blanks and backslashes.
        char escaped[OVRIN_PATH_MAX];
        // Skips the mount ID, the parent ID, the device number and the root within the file
        // system.
        if (sscanf(line, "%*s %*s %*s %*s %4095s", escaped) != 1)
            continue;
        char point[OVRIN_PATH_MAX];
        size_t length = 0;
        for (const char *c = escaped; *c != '\0' && length + 1 < sizeof(point); length++) {
            unsigned value = 0;
            // An escape is a backslash and three octal digits: "\040" gives 32, a blank, so four
            // characters are read for one written.
            if (c[0] == '\\' && sscanf(c + 1, "%3o", &value) == 1) {
                point[length] = static_cast<char>(value);
                c += 4;
            } else {
                point[length] = *c++;
            }
        }
        point[length] = '\0';
        Comparison comparison = compare_paths(point, host_path);
        // The longest mount point that equals or contains the path wins, whatever the order of the
        // lines. For "/home/u/x", "/" scores 2 and "/home" 6, so "/home" is kept. A mount stacked
        // on the same point has an equal score and changes nothing.
        if ((comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX) && length + 1 > best) {
            best = length + 1;
            strcpy(result, point);
        }
    }
    free(line);
    fclose(mounts);
    return best != 0 ? 0 : -EINVAL;
}

bool changes_propagation_only(word_t flags)
{
    // Bind, move and remount are operations of their own, so a propagation bit beside one of them
    // doesn't count. Other bits, such as MS_REC, are not looked at.
    return (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)) != 0 &&
           (flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) == 0;
}
