#include "extension/fake_files.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "common/fd.h"
#include "common/note.h"
#include "common/talloc.h"

bool operator==(const FileStamp &a, const FileStamp &b)
{
    return a.kind == b.kind && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

namespace
{

struct Slot {
    bool used;
    FileKey key;
    FileStamp stamp;
    FileFacts facts;
    char *path; // "$path" below the guest root, or null
};

// An entry of the state file read at the start, waiting for the guest root.
struct LoadedEntry {
    uint64_t ino;
    FileStamp stamp;
    FileFacts facts;
    char *path;
};

struct FileRecord {
    Slot *slots; // open addressing, linear probing; a power of two
    size_t capacity;
    size_t count;
    size_t nodes;
    size_t path_bytes;
    bool full_told;
    uint32_t default_uid;
    uint32_t default_gid;

    // The saved state, when asked for.
    char *state_file;
    int lock_fd;
    bool dirty;
    time_t last_save;
    LoadedEntry *loaded;
    size_t loaded_count;
};

FileRecord *record_instance = nullptr;

FileRecord *the_record()
{
    if (record_instance == nullptr) {
        record_instance = new_zeroed<FileRecord>(nullptr, "FileRecord");
        OVRIN_ASSERT(record_instance != nullptr);
        record_instance->lock_fd = -1;
        record_instance->default_uid = getuid();
        record_instance->default_gid = getgid();
    }
    return record_instance;
}

uint64_t hash_key(FileKey key)
{
    uint64_t value = key.ino * 0x9e3779b97f4a7c15ull ^ (key.dev + 0x632be59bd9b4e019ull);
    value ^= value >> 31;
    value *= 0xbf58476d1ce4e5b9ull;
    return value ^ (value >> 29);
}

bool same_key(FileKey a, FileKey b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// The slot of `key`, or the free slot where it would go.
Slot *find_slot(FileRecord *record, FileKey key)
{
    if (record->capacity == 0)
        return nullptr;
    size_t mask = record->capacity - 1;
    for (size_t index = hash_key(key) & mask;; index = (index + 1) & mask) {
        Slot *slot = &record->slots[index];
        if (!slot->used || same_key(slot->key, key))
            return slot;
    }
}

bool grow(FileRecord *record)
{
    size_t capacity = record->capacity == 0 ? 64 : record->capacity * 2;
    Slot *slots = new_zeroed_array<Slot>(record, capacity, "Slots");
    if (slots == nullptr)
        return false;
    Slot *old = record->slots;
    size_t old_capacity = record->capacity;
    record->slots = slots;
    record->capacity = capacity;
    for (size_t i = 0; i < old_capacity; i++) {
        if (old[i].used)
            *find_slot(record, old[i].key) = old[i];
    }
    talloc_free(old);
    return true;
}

// Takes the slot out, moving later slots of its run back so that no lookup stops short.
void erase_slot(FileRecord *record, Slot *slot)
{
    if (slot->path != nullptr) {
        record->path_bytes -= strlen(slot->path) + 1;
        talloc_free(slot->path);
    }
    if ((slot->facts.known & FACT_NODE) != 0)
        record->nodes--;
    record->count--;
    record->dirty = true;
    size_t mask = record->capacity - 1;
    size_t hole = static_cast<size_t>(slot - record->slots);
    *slot = Slot{};
    for (size_t index = (hole + 1) & mask; record->slots[index].used; index = (index + 1) & mask) {
        size_t home = hash_key(record->slots[index].key) & mask;
        // The entry may fill the hole when its home is not between the hole and itself.
        bool stays =
            hole <= index ? (hole < home && home <= index) : (hole < home || home <= index);
        if (stays)
            continue;
        record->slots[hole] = record->slots[index];
        record->slots[index] = Slot{};
        hole = index;
    }
}

bool has_identity(const FileStamp &stamp)
{
    return stamp.kind != STAMP_NONE;
}

} // namespace

int examine_host_file(int dir_fd, const char *path, bool follow, HostFile *file)
{
    struct statx status;
    int flags = AT_STATX_DONT_SYNC | (follow ? 0 : AT_SYMLINK_NOFOLLOW) |
                (path[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dir_fd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &status) < 0)
        return -errno;
    *file = {};
    file->key = {makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
    file->mode = status.stx_mode;
    file->uid = status.stx_uid;
    file->gid = status.stx_gid;
    file->nlink = status.stx_nlink;
    if ((status.stx_mask & STATX_BTIME) != 0) {
        file->stamp = {STAMP_BIRTH, status.stx_btime.tv_sec, status.stx_btime.tv_nsec};
        return 0;
    }
    // Without a birth time, the generation that some file systems give through an open file;
    // only files whose opening has no side effect are opened.
    if (!S_ISREG(status.stx_mode) && !S_ISDIR(status.stx_mode))
        return 0;
    int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(path[0] == '\0' ? openat(dir_fd, ".", open_flags)
                                : openat(dir_fd, path, open_flags));
    int generation = 0;
    if (fd.valid() && ioctl(fd.get(), FS_IOC_GETVERSION, &generation) == 0)
        file->stamp = {STAMP_GENERATION, generation, 0};
    return 0;
}

const FileFacts *find_file_facts(FileKey key, FileStamp *stamp)
{
    FileRecord *record = the_record();
    if (record->count == 0)
        return nullptr;
    Slot *slot = find_slot(record, key);
    if (slot == nullptr || !slot->used)
        return nullptr;
    if (stamp != nullptr)
        *stamp = slot->stamp;
    return &slot->facts;
}

int record_file_facts(const HostFile &file, const FileFacts &facts, const char *saved_path)
{
    FileRecord *record = the_record();
    Slot *slot = find_slot(record, file.key);
    if (facts.known == 0) {
        if (slot != nullptr && slot->used)
            erase_slot(record, slot);
        return 0;
    }
    size_t path_size = saved_path != nullptr ? strlen(saved_path) + 1 : 0;
    if (slot == nullptr || !slot->used) {
        if (record->count >= MAX_RECORDED_FILES ||
            record->path_bytes + path_size > MAX_SAVED_PATH_BYTES) {
            if (!record->full_told)
                note(nullptr, WARNING, USER,
                     "the fake root's record of files is full (%zu files): further changes of "
                     "owners, modes and device nodes are not remembered",
                     record->count);
            record->full_told = true;
            return -ENOSPC;
        }
        // At most three quarters full.
        if ((record->count + 1) * 4 > record->capacity * 3) {
            if (!grow(record))
                return -ENOMEM;
        }
        slot = find_slot(record, file.key);
        *slot = {true, file.key, file.stamp, {}, nullptr};
        record->count++;
    }
    char *path = nullptr;
    if (saved_path != nullptr && (slot->path == nullptr || strcmp(slot->path, saved_path) != 0)) {
        path = dup_string(record, saved_path, "$path");
        if (path == nullptr)
            return -ENOMEM;
    }
    if (path != nullptr || saved_path == nullptr) {
        if (slot->path != nullptr) {
            record->path_bytes -= strlen(slot->path) + 1;
            talloc_free(slot->path);
        }
        slot->path = path;
        record->path_bytes += path_size;
    }
    if ((slot->facts.known & FACT_NODE) != 0)
        record->nodes--;
    if ((facts.known & FACT_NODE) != 0)
        record->nodes++;
    slot->stamp = file.stamp;
    slot->facts = facts;
    record->dirty = true;
    return 0;
}

void forget_file(FileKey key)
{
    FileRecord *record = the_record();
    Slot *slot = find_slot(record, key);
    if (slot != nullptr && slot->used)
        erase_slot(record, slot);
}

void move_saved_paths(const char *old_path, const char *new_path)
{
    FileRecord *record = the_record();
    size_t length = strlen(old_path);
    for (size_t i = 0; i < record->capacity; i++) {
        Slot *slot = &record->slots[i];
        if (!slot->used || slot->path == nullptr || strncmp(slot->path, old_path, length) != 0 ||
            (slot->path[length] != '\0' && slot->path[length] != '/'))
            continue;
        char *moved = nullptr;
        if (new_path != nullptr) {
            moved = talloc_asprintf(record, "%s%s", new_path, slot->path + length);
            if (moved == nullptr)
                continue;
            talloc_set_name_const(moved, "$path");
        }
        record->path_bytes -= strlen(slot->path) + 1;
        talloc_free(slot->path);
        slot->path = moved;
        if (moved != nullptr)
            record->path_bytes += strlen(moved) + 1;
        record->dirty = true;
    }
}

size_t recorded_file_count()
{
    return the_record()->count;
}

bool has_recorded_nodes()
{
    return the_record()->nodes != 0;
}

void set_default_owner(uint32_t uid, uint32_t gid)
{
    the_record()->default_uid = uid;
    the_record()->default_gid = gid;
}

uint32_t default_uid()
{
    return the_record()->default_uid;
}

uint32_t default_gid()
{
    return the_record()->default_gid;
}

void release_file_record()
{
    if (record_instance == nullptr)
        return;
    if (record_instance->lock_fd >= 0)
        close(record_instance->lock_fd);
    talloc_free(record_instance);
    record_instance = nullptr;
}

void clear_file_record()
{
    FileRecord *record = the_record();
    for (size_t i = 0; i < record->capacity; i++)
        talloc_free(record->slots[i].path);
    talloc_free(record->slots);
    record->slots = nullptr;
    record->capacity = record->count = record->nodes = record->path_bytes = 0;
    record->full_told = false;
}

// The state file. One line of text per entry, after a line that names the format and its
// version, and before a line with the number of entries, which tells a truncated file.
namespace
{

constexpr const char STATE_MAGIC[] = "ovrin fake-root state ";
constexpr unsigned STATE_VERSION = 1;

// Bytes that would break the line are written as \ooo.
char *escape_path(const char *path, char *out)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c != 0; c++) {
        if (*c <= ' ' || *c >= 0x7f || *c == '\\')
            out += sprintf(out, "\\%03o", *c);
        else
            *out++ = static_cast<char>(*c);
    }
    *out = '\0';
    return out;
}

bool unescape_path(const char *text, char *out, size_t size)
{
    size_t length = 0;
    for (const char *c = text; *c != '\0'; c++) {
        unsigned value = static_cast<unsigned char>(*c);
        if (value <= ' ' || value >= 0x7f)
            return false;
        if (value == '\\') {
            if (c[1] < '0' || c[1] > '3' || c[2] < '0' || c[2] > '7' || c[3] < '0' || c[3] > '7')
                return false;
            value = (c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0');
            if (value == 0)
                return false;
            c += 3;
        }
        if (length + 1 >= size)
            return false;
        out[length++] = static_cast<char>(value);
    }
    out[length] = '\0';
    return length > 0 && out[0] == '/';
}

// Reads an unsigned number in `base` at *cursor, followed by `end`; moves past both.
bool read_number(const char **cursor, int base, char end, uint64_t max, uint64_t *value)
{
    const char *text = *cursor;
    if (*text < '0' || *text > '9')
        return false;
    char *stop;
    errno = 0;
    unsigned long long parsed = strtoull(text, &stop, base);
    if (errno != 0 || *stop != end || parsed > max)
        return false;
    *value = parsed;
    *cursor = stop + 1;
    return true;
}

// "-" followed by a space: the field is absent.
bool read_absent(const char **cursor)
{
    if ((*cursor)[0] != '-' || (*cursor)[1] != ' ')
        return false;
    *cursor += 2;
    return true;
}

bool read_id(const char **cursor, uint8_t fact, uint8_t *known, uint32_t *id)
{
    if (read_absent(cursor))
        return true;
    uint64_t value;
    if (!read_number(cursor, 10, ' ', UINT32_MAX - 1, &value))
        return false;
    *id = static_cast<uint32_t>(value);
    *known |= fact;
    return true;
}

} // namespace

void format_state_line(const StateLine &line, char *out)
{
    const FileFacts &facts = line.facts;
    out += sprintf(out, "%" PRIu64 " ", line.ino);
    if (line.stamp.kind == STAMP_BIRTH)
        out += sprintf(out, "b%" PRId64 ".%09u ", line.stamp.seconds, line.stamp.nanoseconds);
    else if (line.stamp.kind == STAMP_GENERATION)
        out += sprintf(out, "g%" PRId64 " ", line.stamp.seconds);
    else
        out += sprintf(out, "- ");
    for (auto [fact, id] : {std::pair{FACT_UID, facts.uid}, std::pair{FACT_GID, facts.gid}})
        out += (facts.known & fact) != 0 ? sprintf(out, "%u ", id) : sprintf(out, "- ");
    out += (facts.known & FACT_MODE) != 0 ? sprintf(out, "%04o ", facts.mode) : sprintf(out, "- ");
    if ((facts.known & FACT_NODE) != 0)
        out +=
            sprintf(out, "%c%u,%u ", facts.type == S_IFBLK ? 'b' : 'c', facts.major, facts.minor);
    else
        out += sprintf(out, "- ");
    escape_path(line.path, out);
}

bool parse_state_line(const char *text, StateLine *line)
{
    *line = {};
    const char *cursor = text;
    uint64_t value;
    if (!read_number(&cursor, 10, ' ', UINT64_MAX, &line->ino))
        return false;

    if (*cursor == 'b' || *cursor == 'g') {
        bool birth = *cursor++ == 'b';
        if (!read_number(&cursor, 10, birth ? '.' : ' ', INT64_MAX, &value))
            return false;
        line->stamp = {birth ? STAMP_BIRTH : STAMP_GENERATION, static_cast<int64_t>(value), 0};
        if (birth) {
            if (strspn(cursor, "0123456789") != 9 ||
                !read_number(&cursor, 10, ' ', 999999999, &value))
                return false;
            line->stamp.nanoseconds = static_cast<uint32_t>(value);
        }
    } else if (!read_absent(&cursor)) {
        return false;
    }

    FileFacts &facts = line->facts;
    if (!read_id(&cursor, FACT_UID, &facts.known, &facts.uid) ||
        !read_id(&cursor, FACT_GID, &facts.known, &facts.gid))
        return false;
    if (!read_absent(&cursor)) {
        if (!read_number(&cursor, 8, ' ', 07777, &value))
            return false;
        facts.mode = static_cast<uint32_t>(value);
        facts.known |= FACT_MODE;
    }
    if (!read_absent(&cursor)) {
        if (*cursor != 'c' && *cursor != 'b')
            return false;
        facts.type = *cursor++ == 'b' ? S_IFBLK : S_IFCHR;
        uint64_t major, minor;
        if (!read_number(&cursor, 10, ',', 0xfff, &major) ||
            !read_number(&cursor, 10, ' ', 0xfffff, &minor))
            return false;
        facts.major = static_cast<uint32_t>(major);
        facts.minor = static_cast<uint32_t>(minor);
        facts.known |= FACT_NODE;
    }
    return facts.known != 0 && unescape_path(cursor, line->path, sizeof(line->path));
}

namespace
{

// A refusal of the state file, in one message; the run does not start.
int refuse_state(const char *format, const char *file, size_t line = 0)
{
    note(nullptr, ERROR, USER, format, file, line);
    return -1;
}

// Reads the entries of `stream` into the record's waiting list; -1 after a message.
int read_state(FileRecord *record, FILE *stream, const char *file)
{
    // No line of ours is longer: a longer one is not read whole.
    char *text = static_cast<char *>(talloc_size(record, MAX_STATE_LINE + 2));
    if (text == nullptr)
        return refuse_state("can't allocate memory for the fake-root state file \"%s\"", file);
    size_t number = 0;
    bool ended = false;
    int status = 0;
    size_t allocated = 0;
    while (status == 0 && fgets(text, MAX_STATE_LINE + 2, stream) != nullptr) {
        number++;
        size_t length = strlen(text);
        if (length == 0 || text[length - 1] != '\n') {
            status = length > MAX_STATE_LINE
                         ? refuse_state("the fake-root state file \"%s\" is corrupt at line %zu",
                                        file, number)
                         : refuse_state("the fake-root state file \"%s\" is truncated", file);
            break;
        }
        text[length - 1] = '\0';
        if (number == 1) {
            size_t magic = strlen(STATE_MAGIC);
            if (strncmp(text, STATE_MAGIC, magic) != 0) {
                status = refuse_state("\"%s\" is no fake-root state file", file);
            } else if (strcmp(text + magic, "1") != 0) {
                note(nullptr, ERROR, USER,
                     "the fake-root state file \"%s\" is of version %.20s; this ovrin reads "
                     "version %u",
                     file, text + magic, STATE_VERSION);
                status = -1;
            }
            continue;
        }
        if (ended) {
            status = refuse_state("the fake-root state file \"%s\" is corrupt at line %zu", file,
                                  number);
            break;
        }
        uint64_t count;
        const char *cursor = text + 4;
        if (strncmp(text, "end ", 4) == 0 && read_number(&cursor, 10, '\0', SIZE_MAX, &count) &&
            *(cursor - 1) == '\0') {
            if (count != record->loaded_count)
                status = refuse_state("the fake-root state file \"%s\" is corrupt at line %zu",
                                      file, number);
            ended = true;
            continue;
        }
        auto *line = new_zeroed<StateLine>(nullptr, "StateLine");
        if (line == nullptr || !parse_state_line(text, line) ||
            record->loaded_count >= MAX_RECORDED_FILES) {
            talloc_free(line);
            status = refuse_state("the fake-root state file \"%s\" is corrupt at line %zu", file,
                                  number);
            break;
        }
        if (record->loaded_count == allocated) {
            allocated = allocated == 0 ? 256 : allocated * 2;
            auto *grown = talloc_realloc(record, record->loaded, LoadedEntry, allocated);
            if (grown == nullptr) {
                talloc_free(line);
                status = refuse_state("can't allocate memory for the fake-root state file "
                                      "\"%s\"",
                                      file);
                break;
            }
            record->loaded = grown;
        }
        LoadedEntry &entry = record->loaded[record->loaded_count];
        entry = {line->ino, line->stamp, line->facts, dup_string(record, line->path, "$path")};
        talloc_free(line);
        if (entry.path == nullptr) {
            status =
                refuse_state("can't allocate memory for the fake-root state file \"%s\"", file);
            break;
        }
        record->loaded_count++;
    }
    talloc_free(text);
    if (status == 0 && ferror(stream))
        status = refuse_state("can't read the fake-root state file \"%s\"", file);
    if (status == 0 && number == 0)
        status = refuse_state("the fake-root state file \"%s\" is truncated", file);
    if (status == 0 && !ended)
        status = refuse_state("the fake-root state file \"%s\" is truncated", file);
    return status;
}

} // namespace

int open_fake_state(const char *file)
{
    FileRecord *record = the_record();
    char *lock = talloc_asprintf(record, "%s.lock", file);
    record->state_file = dup_string(record, file, "$state");
    if (lock == nullptr || record->state_file == nullptr)
        return refuse_state("can't allocate memory for the fake-root state file \"%s\"", file);

    // The lock is a file of its own: the state file is replaced at every save.
    int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    talloc_free(lock);
    if (fd < 0) {
        note(nullptr, ERROR, SYSTEM, "can't lock the fake-root state file \"%s\"", file);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK)
            return refuse_state("the fake-root state file \"%s\" is in use by another ovrin", file);
        errno = error;
        note(nullptr, ERROR, SYSTEM, "can't lock the fake-root state file \"%s\"", file);
        return -1;
    }
    record->lock_fd = fd;
    record->last_save = time(nullptr);

    struct stat status;
    if (stat(file, &status) < 0) {
        if (errno == ENOENT)
            return 0;
        note(nullptr, ERROR, SYSTEM, "can't read the fake-root state file \"%s\"", file);
        return -1;
    }
    if (!S_ISREG(status.st_mode))
        return refuse_state("the fake-root state file \"%s\" is not a regular file", file);
    FILE *stream = fopen(file, "re");
    if (stream == nullptr) {
        note(nullptr, ERROR, SYSTEM, "can't read the fake-root state file \"%s\"", file);
        return -1;
    }
    int result = read_state(record, stream, file);
    fclose(stream);
    return result;
}

void load_fake_state(const char *root)
{
    FileRecord *record = the_record();
    size_t unchecked = 0;
    for (size_t i = 0; i < record->loaded_count; i++) {
        const LoadedEntry &entry = record->loaded[i];
        if (!has_identity(entry.stamp)) {
            unchecked++;
            continue;
        }
        char *host =
            talloc_asprintf(record, "%s%s", strcmp(root, "/") == 0 ? "" : root, entry.path);
        HostFile file;
        if (host != nullptr && examine_host_file(AT_FDCWD, host, false, &file) == 0 &&
            file.key.ino == entry.ino && file.stamp == entry.stamp) {
            FileFacts facts = entry.facts;
            // A node must still be the empty regular file it was made as.
            if ((facts.known & FACT_NODE) != 0 && !S_ISREG(file.mode))
                facts.known = 0;
            record_file_facts(file, facts, entry.path);
        }
        talloc_free(host);
    }
    if (unchecked != 0)
        note(nullptr, WARNING, USER,
             "%zu entries of the fake-root state file \"%s\" are dropped: their file system "
             "gives no birth time or generation that would tell their files from new ones",
             unchecked, record->state_file);
    for (size_t i = 0; i < record->loaded_count; i++)
        talloc_free(record->loaded[i].path);
    talloc_free(record->loaded);
    record->loaded = nullptr;
    record->loaded_count = 0;
    record->dirty = false;
}

bool fake_state_enabled()
{
    return the_record()->lock_fd >= 0;
}

int save_fake_state()
{
    FileRecord *record = record_instance;
    if (record == nullptr || record->lock_fd < 0)
        return 0;
    char *temporary = talloc_asprintf(record, "%s.new", record->state_file);
    auto *line = new_zeroed<StateLine>(record, "StateLine");
    char *text = static_cast<char *>(talloc_size(record, MAX_STATE_LINE));
    int status = temporary != nullptr && line != nullptr && text != nullptr ? 0 : -ENOMEM;

    FILE *stream = status == 0 ? fopen(temporary, "we") : nullptr;
    if (status == 0 && stream == nullptr)
        status = -errno;
    if (stream != nullptr) {
        size_t written = 0;
        fprintf(stream, "%s%u\n", STATE_MAGIC, STATE_VERSION);
        for (size_t i = 0; i < record->capacity; i++) {
            const Slot &slot = record->slots[i];
            // Files without a saved path belong to bound host directories.
            if (!slot.used || slot.path == nullptr)
                continue;
            *line = {slot.key.ino, slot.stamp, slot.facts, {}};
            snprintf(line->path, sizeof(line->path), "%s", slot.path);
            format_state_line(*line, text);
            fprintf(stream, "%s\n", text);
            written++;
        }
        fprintf(stream, "end %zu\n", written);
        if (fflush(stream) != 0 || fsync(fileno(stream)) < 0)
            status = -errno;
        if (fclose(stream) != 0 && status == 0)
            status = -errno;
        if (status == 0 && renameat(AT_FDCWD, temporary, AT_FDCWD, record->state_file) < 0)
            status = -errno;
        if (status < 0)
            unlinkat(AT_FDCWD, temporary, 0);
    }
    if (status < 0) {
        errno = -status;
        note(nullptr, WARNING, SYSTEM, "can't save the fake-root state file \"%s\"",
             record->state_file);
    } else {
        record->dirty = false;
    }
    record->last_save = time(nullptr);
    talloc_free(temporary);
    talloc_free(line);
    talloc_free(text);
    return status;
}

void save_fake_state_if_due()
{
    FileRecord *record = record_instance;
    if (record == nullptr)
        return;
    // At most once a second: a save writes the whole record.
    if (record->lock_fd >= 0 && record->dirty && time(nullptr) > record->last_save)
        save_fake_state();
}
