#include "cli/completion.h"

#include <cstring>
#include <string>

#include "cli/ovrin.h"

namespace
{

// Joins `word` to a list of bash's case patterns or of words.
void add(std::string &list, const char *separator, const std::string &word)
{
    if (!list.empty())
        list += separator;
    list += word;
}

} // namespace

void print_bash_completion(const Cli *cli, FILE *out)
{
    std::string words;          // every spelling; a long one with its '='
    std::string with_value;     // the spellings that take the next word, or the one after '='
    std::string file_values;    // those whose value is a path or a file
    std::string command_values; // those whose value is a command
    for (const Option *option = cli->options; option->option_class != nullptr; option++) {
        for (const Argument &argument : option->arguments) {
            if (argument.name == nullptr)
                break;
            const char *value = argument.value_name;
            add(words, " ", std::string(argument.name) + (argument.separator == '=' ? "=" : ""));
            if (value == nullptr)
                continue;
            add(with_value, "|", argument.name);
            if (strcmp(value, "path") == 0 || strcmp(value, "file") == 0)
                add(file_values, "|", argument.name);
            else if (strcmp(value, "command") == 0)
                add(command_values, "|", argument.name);
        }
    }
    // Bash splits "--rootfs=/x" into three words: "--rootfs", "=" and "/x".
    fprintf(out,
            "# Bash completion of %s's options, made from its option table: do not edit.\n"
            "_%s()\n"
            "{\n"
            "    local cur=${COMP_WORDS[COMP_CWORD]} i=1 option=\n"
            "    COMPREPLY=()\n"
            "    # The options end at the command: the words after it are its own.\n"
            "    while ((i < COMP_CWORD)); do\n"
            "        if [[ ${COMP_WORDS[i + 1]} == = ]]; then\n"
            "            ((i += 3))\n"
            "            continue\n"
            "        fi\n"
            "        case ${COMP_WORDS[i]} in\n"
            "        %s) ((i += 2)) ;;\n"
            "        -*) ((i += 1)) ;;\n"
            "        *) break ;;\n"
            "        esac\n"
            "    done\n"
            "    if ((i < COMP_CWORD)); then\n"
            "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
            "        return\n"
            "    fi\n"
            "    if ((i > COMP_CWORD)); then\n"
            "        option=${COMP_WORDS[COMP_CWORD - 1]}\n"
            "        if [[ $cur == = ]]; then\n"
            "            cur=\n"
            "        elif [[ $option == = ]]; then\n"
            "            option=${COMP_WORDS[COMP_CWORD - 2]}\n"
            "        fi\n"
            "        case $option in\n"
            "        %s) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
            "        %s) COMPREPLY=($(compgen -c -- \"$cur\")) ;;\n"
            "        esac\n"
            "        return\n"
            "    fi\n"
            "    if [[ $cur == -* ]]; then\n"
            "        COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
            "        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then\n"
            "            compopt -o nospace\n"
            "        fi\n"
            "    else\n"
            "        COMPREPLY=($(compgen -c -- \"$cur\"))\n"
            "    fi\n"
            "}\n"
            "complete -F _%s %s\n",
            cli->name, cli->name, with_value.c_str(), file_values.c_str(), command_values.c_str(),
            words.c_str(), cli->name, cli->name);
}
