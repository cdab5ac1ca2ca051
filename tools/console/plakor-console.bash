# bash completion of plakor-console's options and of their values:
# directories after -C, files after -f, --import, --from and --host, the command
# words after -c.  Installed as bash-completion/completions/plakor-console.

_plakor_console() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options='-C --directory -c --command -f --file --bail --echo --check --strict
        --host --export --from --import --dry-run --allow-empty --edit -h --help --version'
    case $prev in
        -C | --directory)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
        -f | --file | --import | --from | --host)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        -c | --command)
            mapfile -t COMPREPLY < <(compgen -W '? dir add update del' -- "$cur")
            ;;
        *)
            COMPREPLY=()
            [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
            ;;
    esac
    return 0
}
complete -F _plakor_console plakor-console
