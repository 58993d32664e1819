#!/bin/bash
# The bash completion: options only where an option may stand, methods as
# this system's pwset lists them.
#   completion_test.sh COMPLETION-FILE DIRECTORY-OF-PWSET
set -u # not -e: compgen fails when nothing matches
# shellcheck source=/dev/null
. "$1"
PATH=$(cd "$2" && pwd):$PATH
fails=0
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pwset
    if [[ "${COMPREPLY[*]}" != "$want" ]]; then
        echo "completing [$*]: got [${COMPREPLY[*]}], want [$want]"
        fails=1
    fi
}
cd "$(mktemp -d)"
trap 'rm -rf "$PWD"' EXIT
expect "yescrypt bcrypt sha512 sha256 apr1 md5 des" pwset -m ""
expect "bcrypt" pwset --method b
expect "--delete" pwset --del
expect "" pwset site.pw -
expect "" pwset -c site.pw bob -
expect "" pwset -- -
expect "-D" pwset -D
expect "--cost=" pwset -c -m des --co
# A group after --group, as this system names them, never a file.
touch r.pw
expect "$(compgen -g -- r | tr '\n' ' ' | sed 's/ $//')" pwset -c --group r
expect "$(compgen -g -- r | tr '\n' ' ' | sed 's/ $//')" pwset -c --group = r
expect "bcrypt" pwset --method = bc
exit $fails
