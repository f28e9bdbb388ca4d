# bash completion for pcx2mip: its options, PCX and PNG files (and
# directories) as the pictures to put back, MIP files after --template,
# directories after --templates and --output-dir, PCX pictures and
# palette files (.gpl, .pal, .act) after --palette, any name after
# --output and --files-from.

_pcx2mip()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()

    # A value after "=": bash splits "--palette=sun" at the "=" unless
    # COMP_WORDBREAKS has been changed not to.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi

    # Long options may be abbreviated, and their first letters differ.
    local want=picture
    case $prev in
        -j | -[!-]*j | --j*) want=jobs ;;
        -o | -[!-]*o | --output) want=any ;;
        -d | -[!-]*d | --output-*) want=dir ;;
        -T | -[!-]*T | --templates) want=dir ;;
        --fi*) want=any ;;
        -p | -[!-]*p | --p*) want=palette ;;
        -t | -[!-]*t | --t*) want=mip ;;
    esac
    [[ $prev == --*=* ]] && want=picture

    if [[ $want == jobs ]]; then
        COMPREPLY=($(compgen -W '0 1 2 4 8 16' -- "$cur"))
        return
    fi
    if [[ $want == picture && $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-t --template= -T --templates= --keep-smaller -o --output=
            -d --output-dir= -r --recursive --files-from= -0 --null -p --palette= -f --force
            -b --backup -u --update -j --jobs= -q --quiet -v --verbose -h --help --version' -- "$cur"))
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi

    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    case $want in
        any) COMPREPLY=($(compgen -f -- "$cur")) ;;
        dir) COMPREPLY=($(compgen -d -- "$cur")) ;;
        palette) COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[pP][cC][xX]' -- "$cur")
            $(compgen -f -X '!*.[gG][pP][lL]' -- "$cur") $(compgen -f -X '!*.[pP][aA][lL]' -- "$cur")
            $(compgen -f -X '!*.[aA][cC][tT]' -- "$cur")) ;;
        mip) COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[mM][iI][pP]' -- "$cur")) ;;
        picture) COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[pP][cC][xX]' -- "$cur")
            $(compgen -f -X '!*.[pP][nN][gG]' -- "$cur")) ;;
    esac
}
complete -F _pcx2mip pcx2mip
