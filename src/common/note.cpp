/*
 * Formats messages and writes them to standard error. note takes the speaker's name and verbosity
 * from the globals or, for a tracee, from the callback stored by set_note_voice; it then prints a
 * prefix, the text and, for SYSTEM, the errno description. print_argv joins an argument vector
 * into one line and hands it to note.
 */
#include "common/note.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

bool exit_failure = true;
const char *global_tool_name = nullptr;
int global_verbose_level = 0;

static NoteVoiceOf note_voice_of = nullptr;

void set_note_voice(NoteVoiceOf voice_of)
{
    note_voice_of = voice_of;
}

void note(const Tracee *tracee, Severity severity, Origin origin, const char *format, ...)
{
    // Printing may change errno before it is described.
    int saved_errno = errno;

    NoteVoice voice = {global_tool_name, global_verbose_level};
    if (tracee != nullptr && note_voice_of != nullptr)
        voice = note_voice_of(tracee);
    const char *name = voice.tool_name;
    int level = voice.verbose;
    if (name == nullptr)
        name = "";

    // A negative level silences warnings and infos but not errors; level 0 still prints all three.
    if (severity != ERROR && level < 0)
        return;

    // Whatever the program already said on standard output (a usage text) comes first when both
    // streams go to one file.
    fflush(stdout);

    switch (severity) {
    case ERROR:
        fprintf(stderr, "%s error: ", name);
        break;
    case WARNING:
        fprintf(stderr, "%s warning: ", name);
        break;
    case INFO:
        fprintf(stderr, "%s info: ", name);
        break;
    }

    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);

    if (origin == SYSTEM)
        fprintf(stderr, ": %s\n", strerror(saved_errno));
    else
        fprintf(stderr, "\n");
    errno = saved_errno;
}

void print_argv(const Tracee *tracee, const char *label, char *const argv[])
{
    constexpr size_t BUFFER_SIZE = 128 * 1024;
    // Static keeps 128 KiB off the stack, but calls share it and must not overlap.
    static char buffer[BUFFER_SIZE];

    if (argv == nullptr)
        return;

    int written = snprintf(buffer, BUFFER_SIZE, "%s =", label);
    if (written < 0 || static_cast<size_t>(written) >= BUFFER_SIZE)
        return;
    size_t length = written;
    for (size_t i = 0; argv[i] != nullptr; i++) {
        written = snprintf(buffer + length, BUFFER_SIZE - length, " %s", argv[i]);
        // snprintf returns the length it needed, so a result equal to the room left already means
        // truncation; the whole line is then dropped.
        if (written < 0 || static_cast<size_t>(written) >= BUFFER_SIZE - length)
            return;
        length += written;
    }
    note(tracee, INFO, USER, "%s", buffer);
}
