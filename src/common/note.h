#pragma once

// The one message routine of the system.

struct Tracee;

enum Severity : int { ERROR = 0, WARNING = 1, INFO = 2 };
enum Origin : int { SYSTEM = 0, INTERNAL = 1, USER = 2 };

extern bool exit_failure;
extern const char *global_tool_name;
extern int global_verbose_level;

// Who speaks in a message about a tracee, and how much it says: the layer that owns the tracee
// record tells (set_note_voice); without a tracee, or before that, the globals above do.
struct NoteVoice {
    const char *tool_name;
    int verbose;
};
using NoteVoiceOf = NoteVoice (*)(const Tracee *tracee);
void set_note_voice(NoteVoiceOf voice_of);

void note(const Tracee *tracee, Severity severity, Origin origin, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void print_argv(const Tracee *tracee, const char *label, char *const argv[]);
