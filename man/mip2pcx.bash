# bash completion for mip2pcx: its options, MIP files (and directories) as
# the pictures to convert, PCX pictures and palette files (.gpl, .pal,
# .act) after --palette, any name after --output and --write-palette,
# directories after --output-dir, any file after --files-from, pcx or png
# after --format.

_mip2pcx()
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
    local want=mip
    case $prev in
        -j | -[!-]*j | --j*) want=jobs ;;
        -o | -[!-]*o | --output) want=any ;;
        -d | -[!-]*d | --output-*) want=dir ;;
        --fi*) want=any ;;
        -p | -[!-]*p | --p*) want=palette ;;
        --form*) want=format ;;
        --w*) want=any ;;
    esac
    [[ $prev == --*=* ]] && want=mip

    if [[ $want == format ]]; then
        COMPREPLY=($(compgen -W 'pcx png' -- "$cur"))
        return
    fi
    if [[ $want == jobs ]]; then
        COMPREPLY=($(compgen -W '0 1 2 4 8 16' -- "$cur"))
        return
    fi
    if [[ $want == mip && $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-s --single -m --multi -o --output= -d --output-dir= -r --recursive
            --files-from= -0 --null -p --palette= -f --force -u --update -j --jobs= -q --quiet -v --verbose
            --format= --index -i --info --json --show --show= --write-palette= -h --help --version' -- "$cur"))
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
    esac
}
complete -F _mip2pcx mip2pcx
