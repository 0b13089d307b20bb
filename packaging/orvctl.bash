# bash completion for orvctl: its commands, and the options of each command
# that has some (an option already on the line is not offered again).

_orvctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'connect disconnect status servers settings doctor help --help' -- "$cur")
        return
    fi

    local options
    case ${COMP_WORDS[1]} in
        connect)
            case $prev in
                --country | --protocol | --server | --timeout) return ;;  # a value of the user's own
            esac
            options='--compatibility --country --protocol --server --metered --no-wait --timeout'
            ;;
        status | servers) options='--json' ;;
        settings)
            # A setting's name, then its value.
            case $prev in
                always-on | local-network)
                    mapfile -t COMPREPLY < <(compgen -W 'on off' -- "$cur")
                    return
                    ;;
                on | off) return ;;
            esac
            options='--json always-on local-network'
            ;;
        *) return ;;
    esac

    local word
    for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
        options=" $options "
        options=${options// "$word" / }
    done
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
} &&
    complete -F _orvctl orvctl

# ex: filetype=sh
