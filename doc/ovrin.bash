# Bash completion of ovrin's options, made from its option table: do not edit.
_ovrin()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i=1 option=
    COMPREPLY=()
    # The options end at the command: the words after it are its own.
    while ((i < COMP_CWORD)); do
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
            ((i += 3))
            continue
        fi
        case ${COMP_WORDS[i]} in
        -r|--rootfs|-b|--bind|-m|--mount|-q|--qemu|-w|--pwd|--cwd|-v|--verbose|-k|--kernel-release|-i|--change-id|--fake-state|-R|-S) ((i += 2)) ;;
        -*) ((i += 1)) ;;
        *) break ;;
        esac
    done
    if ((i < COMP_CWORD)); then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if ((i > COMP_CWORD)); then
        option=${COMP_WORDS[COMP_CWORD - 1]}
        if [[ $cur == = ]]; then
            cur=
        elif [[ $option == = ]]; then
            option=${COMP_WORDS[COMP_CWORD - 2]}
        fi
        case $option in
        -r|--rootfs|-b|--bind|-m|--mount|-w|--pwd|--cwd|--fake-state|-R|-S) COMPREPLY=($(compgen -f -- "$cur")) ;;
        -q|--qemu) COMPREPLY=($(compgen -c -- "$cur")) ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-r --rootfs= -b --bind= -m --mount= -q --qemu= -w --pwd= --cwd= --kill-on-exit -v --verbose= -V --version --about -h --help --usage -k --kernel-release= -0 --root-id -i --change-id= --fake-state --link2symlink -l -H -p -L -R -S" -- "$cur"))
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace
        fi
    else
        COMPREPLY=($(compgen -c -- "$cur"))
    fi
}
complete -F _ovrin ovrin
