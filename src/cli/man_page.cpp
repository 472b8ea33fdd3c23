#include "cli/man_page.h"

#include <cstring>
#include <string>

#include "cli/ovrin.h"

namespace
{

struct Example {
    const char *option;
    const char *command;
};

// One command for each option whose help gives none, that works as written against an unpacked
// root at ./rootfs.
const Example EXAMPLES[] = {
    {"-r", "ovrin -r ./rootfs /bin/sh"},
    {"-b", "ovrin -r ./rootfs -b /proc -b /dev -b $HOME/src:/src /bin/sh"},
    {"-q", "ovrin -q qemu-aarch64 -r ./arm64-rootfs /bin/sh"},
    {"-w", "ovrin -r ./rootfs -b $PWD:/work -w /work make"},
    {"--kill-on-exit", "ovrin --kill-on-exit -r ./rootfs /bin/sh -c 'sleep 100 & echo done'"},
    {"-v", "ovrin -v 1 -r ./rootfs /bin/true"},
    {"-V", "ovrin -V"},
    {"-h", "ovrin --help"},
    {"-k", "ovrin -k 5.4.0 -r ./rootfs uname -r"},
    {"-0", "ovrin -0 -r ./rootfs id"},
    {"-i", "ovrin -i 1000:1000 -r ./rootfs id"},
    {"--fake-state", "ovrin -S ./rootfs --fake-state ./rootfs.owners dpkg -i ./package.deb"},
    {"-p", "ovrin -p -r ./rootfs busybox httpd -f -p 80"},
    {"-R", "ovrin -R ./rootfs /bin/sh"},
    {"-S", "ovrin -S ./rootfs apt-get install gcc"},
};

struct Variable {
    const char *name;
    const char *meaning;
};

const Variable ENVIRONMENT[] = {
    {"OVRIN_VERBOSE", "The level of debug information, as -v gives it; a later -v wins."},
    {"OVRIN_TMP_DIR",
     "The directory of ovrin's temporary files (its loader, glue directories, short links to "
     "long socket paths); /tmp by default."},
    {"OVRIN_LOADER", "A loader executable to use instead of the one that ovrin carries."},
    {"OVRIN_NO_SECCOMP",
     "Runs without the tracer's seccomp filter: every call of every guest process stops, "
     "which is slower but works on kernels whose filters misbehave under ptrace."},
    {"OVRIN_NO_USER_NOTIF",
     "No listener of notified calls: the calls that it would answer stop as any other call "
     "with work, as a guest that wants a seccomp listener of its own needs."},
    {"OVRIN_ASSUME_NEW_SECCOMP",
     "Takes the kernel's order of seccomp and system-call stops to be that of Linux 4.8 and "
     "later before a stop has shown it."},
    {"OVRIN_IGNORE_MISSING_BINDINGS",
     "A binding whose host path is missing is skipped without a warning."},
    {"OVRIN_DONT_POLLUTE_ROOTFS",
     "Nothing is created in the guest root for bindings under missing guest directories: they "
     "are served from a glue directory that goes at exit."},
    {"OVRIN_FORCE_FOREIGN_BINARY",
     "Every program is taken for a foreign one and run through the QEMU command of -q."},
    {"OVRIN_FORCE_KOMPAT",
     "Applies every kernel-compatibility rule of -k, also those that the running kernel does "
     "not need."},
    {"OVRIN_L2S_DIR",
     "The directory where --link2symlink keeps the files that hard links share, instead of "
     "beside the first name."},
};

// Text of the option table for roff: backslashes escaped, *word* in italics.
std::string roff_text(const char *text)
{
    std::string out;
    bool italic = false;
    for (const char *c = text; *c != '\0'; c++) {
        if (*c == '\\') {
            out += "\\e";
        } else if (*c == '-') {
            out += "\\-";
        } else if (*c == '*') {
            out += italic ? "\\fR" : "\\fI";
            italic = !italic;
        } else {
            out += *c;
        }
    }
    if (italic)
        out += "\\fR";
    // A line of roff that starts with a dot or a quote would be a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

void print_spellings(const Option &option, FILE *out)
{
    fprintf(out, ".TP\n");
    for (int i = 0; i < MAX_OPTION_ARGUMENTS && option.arguments[i].name != nullptr; i++) {
        const Argument &argument = option.arguments[i];
        if (i > 0)
            fprintf(out, ", ");
        fprintf(out, "\\fB%s\\fR", roff_text(argument.name).c_str());
        if (argument.value_name != nullptr)
            fprintf(out, "%s\\fI%s\\fR", argument.separator == '=' ? "=" : " ",
                    roff_text(argument.value_name).c_str());
    }
    fprintf(out, "\n");
}

// The detail lines begin with a tab; a tab alone parts paragraphs, and lines indented further
// are kept as they are (lists of bindings).
void print_detail(const char *detail, FILE *out)
{
    bool literal = false;
    const char *line = detail;
    while (*line != '\0') {
        const char *end = strchr(line, '\n');
        std::string text(line, end != nullptr ? end - line : strlen(line));
        line = end != nullptr ? end + 1 : line + text.size();
        if (!text.empty() && text[0] == '\t')
            text.erase(0, 1);
        bool indented = text.rfind("    ", 0) == 0;
        if (indented != literal) {
            fprintf(out, indented ? ".RS\n.nf\n" : ".fi\n.RE\n");
            literal = indented;
        }
        if (text.empty())
            fprintf(out, ".IP\n");
        else
            fprintf(out, "%s\n", roff_text(indented ? text.c_str() + 4 : text.c_str()).c_str());
    }
    if (literal)
        fprintf(out, ".fi\n.RE\n");
}

} // namespace

const char *option_example(const char *spelling)
{
    for (const Example &example : EXAMPLES) {
        if (strcmp(example.option, spelling) == 0)
            return example.command;
    }
    return nullptr;
}

void print_man_page(const Cli *cli, FILE *out)
{
    fprintf(out, ".\\\" Made from ovrin's option table by ovrin_man_page; do not edit.\n");
    fprintf(out, ".TH OVRIN 1 \"\" \"%s\" \"User Commands\"\n", cli->name);
    fprintf(out, ".SH NAME\n%s \\- %s\n", cli->name, roff_text(cli->subtitle).c_str());
    fprintf(out, ".SH SYNOPSIS\n.B %s\n[\\fIoption\\fR] ... [\\fIcommand\\fR]\n", cli->name);
    fprintf(out,
            ".SH DESCRIPTION\n"
            "ovrin runs \\fIcommand\\fR (by default \\fB/bin/sh\\fR) as if it had been started "
            "inside another root file system, without privileges, user namespaces or any "
            "set-up. The command sees a guest root, usually an unpacked Linux distribution, "
            "with chosen host paths bound into it. ovrin traces every guest process with "
            "ptrace, translates the paths of its system calls between the guest's view and "
            "the host's, and loads every program through a loader of its own.\n"
            ".PP\n"
            "ovrin is no security sandbox: the guest runs as the user who started it, with all "
            "of that user's rights on the host.\n");

    fprintf(out, ".SH OPTIONS\n");
    const char *current_class = "";
    for (const Option *option = cli->options; option->option_class != nullptr; option++) {
        if (strcmp(option->option_class, current_class) != 0) {
            current_class = option->option_class;
            fprintf(out, ".SS %s\n", roff_text(current_class).c_str());
        }
        print_spellings(*option, out);
        fprintf(out, "%s\n", roff_text(option->description).c_str());
        if (option->detail[0] != '\0') {
            fprintf(out, ".IP\n");
            print_detail(option->detail, out);
        }
        const char *example = option_example(option->arguments[0].name);
        if (example != nullptr)
            fprintf(out, ".IP\nExample:\n.RS\n.nf\n%s\n.fi\n.RE\n", roff_text(example).c_str());
    }

    fprintf(out, ".SH ENVIRONMENT\n");
    for (const Variable &variable : ENVIRONMENT)
        fprintf(out, ".TP\n.B %s\n%s\n", variable.name, roff_text(variable.meaning).c_str());

    fprintf(out,
            ".SH EXIT STATUS\n"
            "The exit status of the command, the first guest process: its exit code when it "
            "exits, 255 when a signal kills it. When ovrin cannot start the command it exits "
            "with 127 for a command not found in the guest, 126 for one that can't be run, and "
            "1 otherwise (a missing guest root, a malformed option); also with 1 when a signal "
            "that ends ovrin itself arrives.\n"
            ".SH FILES\n"
            ".TP\n.I $OVRIN_TMP_DIR/ovrin\\-*\n"
            "The loader that ovrin writes on first use, glue directories for bindings under "
            "missing guest directories, and short links to long socket paths; those of tracers "
            "that were killed are removed by the next run of the same user.\n"
            ".SH NOTES\n"
            "Paths are translated by the tracer and then resolved again by the kernel, so a "
            "guest can race the translation. \\fB/proc/\\fIN\\fB/maps\\fR and "
            "\\fB/proc/\\fIN\\fB/mountinfo\\fR show host paths. A PID namespace that a guest "
            "makes for itself is not followed. A path must fit in 4095 bytes once translated to "
            "the host.\n"
            ".SH SEE ALSO\n"
            ".BR chroot (1),\n"
            ".BR ptrace (2),\n"
            ".BR seccomp (2)\n");
}
