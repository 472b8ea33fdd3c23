#pragma once

// What a fake root did to files that the host would not let it do: the owners and groups it
// gave, the modes a real root would have got, the device nodes it made. One record for the
// whole run, shared by every tracee, keyed by the host file's device and inode; entries remember
// the file's birth time (or its generation) so that a new file reusing the inode is not taken
// for the old one. The record can be saved to a state file and loaded by a later run.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct FileKey {
    uint64_t dev; // as the tracer's stat gives it
    uint64_t ino;
};

enum StampKind : uint8_t { STAMP_NONE = 0, STAMP_BIRTH = 1, STAMP_GENERATION = 2 };

// What tells a file from a later one that takes its inode.
struct FileStamp {
    StampKind kind;
    int64_t seconds; // the generation for STAMP_GENERATION
    uint32_t nanoseconds;
};

bool operator==(const FileStamp &a, const FileStamp &b);

constexpr uint8_t FACT_UID = 1;
constexpr uint8_t FACT_GID = 2;
constexpr uint8_t FACT_MODE = 4; // permission bits that differ from the host file's
constexpr uint8_t FACT_NODE = 8; // a device node, made on the host as an empty regular file

struct FileFacts {
    uint8_t known; // FACT_* bits
    uint32_t uid;
    uint32_t gid;
    uint32_t mode; // 07777 bits
    uint32_t type; // S_IFCHR or S_IFBLK
    uint32_t major;
    uint32_t minor;
};

// A host file as the tracer finds it.
struct HostFile {
    FileKey key;
    FileStamp stamp;
    uint32_t mode; // type and permissions
    uint32_t uid;
    uint32_t gid;
    uint32_t nlink;
};

// Examines `path` (relative to `dir_fd`), following a final link when `follow`; an empty path
// names `dir_fd` itself. 0 or a negative errno.
int examine_host_file(int dir_fd, const char *path, bool follow, HostFile *file);

// What the record holds of `key`, or null.
const FileFacts *find_file_facts(FileKey key, FileStamp *stamp = nullptr);

// The facts of a file, shown for `file` from now on. `saved_path`, when not null, is the file's
// path below the guest root (from "/"): the entry goes into the saved state. Facts that know
// nothing drop the entry. -ENOSPC past the record's bound, with one warning for the run.
int record_file_facts(const HostFile &file, const FileFacts &facts, const char *saved_path);

void forget_file(FileKey key);

// A file or directory was renamed from `old_path` to `new_path` (saved paths): entries named
// by it or below it follow. `new_path` null: they are no longer saved.
void move_saved_paths(const char *old_path, const char *new_path);

size_t recorded_file_count();
bool has_recorded_nodes();

// The bound: past this many entries (or this many bytes of saved paths) nothing new is
// recorded.
constexpr size_t MAX_RECORDED_FILES = 262144;
constexpr size_t MAX_SAVED_PATH_BYTES = 32u << 20;

// The run's fake identity as given on the command line: owners the record need not keep.
void set_default_owner(uint32_t uid, uint32_t gid);
uint32_t default_uid();
uint32_t default_gid();

// Forgets the entries (for tests); release_file_record frees the whole record and its lock.
void clear_file_record();
void release_file_record();

// The saved state. `open_fake_state` locks FILE.lock and reads FILE when it exists, before
// anything else is set up: a refusal has been told in one message and returns -1.
// `load_fake_state` then takes its entries that still name their files below `root` (the guest
// root's host path); `save_fake_state` writes the record atomically (a new file renamed over
// the old). `save_fake_state_if_due` saves at a safe point when something changed and the last
// save is a while ago.
int open_fake_state(const char *file);
void load_fake_state(const char *root);
int save_fake_state();
void save_fake_state_if_due();
bool fake_state_enabled();

// One line of the state file, for tests: writes `entry` into `out` (at least MAX_STATE_LINE
// bytes), and parses one back; false when the line is not well formed.
constexpr size_t MAX_STATE_LINE = 4 * 4096 + 256;
struct StateLine {
    uint64_t ino;
    FileStamp stamp;
    FileFacts facts;
    char path[4096];
};
void format_state_line(const StateLine &line, char *out);
bool parse_state_line(const char *text, StateLine *line);
