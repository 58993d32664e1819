#!/bin/bash
# The Ansible module with real Ansible: playbooks against localhost, in a
# network namespace of their own (the update lock stays private). The same
# playbook run twice changes the file once; check mode predicts it and writes
# nothing; the password is in no process's arguments and in no log.
#   ansible_test.sh PWSET MODULE-DIRECTORY      (exit 77: skipped, the reason said)
set -u
pwset=$(realpath "$1")
library=$(realpath "$2")
if ! command -v ansible-playbook >/dev/null; then
    echo "skipped: ansible-playbook is not installed (scripts/setup --tests installs ansible-core)"
    exit 77
fi
if [ -z "${PWSET_IN_NETNS:-}" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --net env PWSET_IN_NETNS=1 "$0" "$@"
    else
        exec unshare --user --map-current-user --net env PWSET_IN_NETNS=1 "$0" "$@"
    fi
fi
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work" || exit 1
secret='S3cret-of-the-vault'
# pwset as the module runs it, every argument list written down first.
cat > pwset-seen <<WRAP
#!/bin/sh
printf '%s\n' "\$*" >> "$work/argv"
exec "$pwset" "\$@"
WRAP
chmod +x pwset-seen
export ANSIBLE_LIBRARY=$library ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_REMOTE_TEMP=$work/tmp
export ANSIBLE_LOG_PATH=$work/ansible.log ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_HOME=$work/home ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 HOME=$work
cat > play.yml <<PLAY
- hosts: localhost
  connection: local
  gather_facts: false
  vars:
    f: $work/site.pw
    bin: $work/pwset-seen
    pw: "$secret"
  tasks:
    - {name: create, pwset: {path: "{{ f }}", name: bob, password: "{{ pw }}", create: true, pwset: "{{ bin }}"}, register: created}
    - {name: before, stat: {path: "{{ f }}", checksum_algorithm: sha1}, register: before}
    - {name: again, pwset: {path: "{{ f }}", name: bob, password: "{{ pw }}", pwset: "{{ bin }}"}, register: again}
    - {name: after, stat: {path: "{{ f }}", checksum_algorithm: sha1}, register: after}
    - {name: predicted, pwset: {path: "{{ f }}", name: bob, password: other, pwset: "{{ bin }}"}, check_mode: true, register: predicted}
    - {name: unwritten, stat: {path: "{{ f }}", checksum_algorithm: sha1}, register: unwritten}
    - {name: changed, pwset: {path: "{{ f }}", name: bob, password: other, pwset: "{{ bin }}"}, register: changed}
    - {name: carol, pwset: {path: "{{ f }}", name: carol, hash: "{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=", pwset: "{{ bin }}"}, register: carol}
    - {name: carol again, pwset: {path: "{{ f }}", name: carol, hash: "{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=", pwset: "{{ bin }}"}, register: carol_again}
    - {name: absent, pwset: {path: "{{ f }}", name: carol, state: absent, pwset: "{{ bin }}"}, register: absent}
    - {name: absent again, pwset: {path: "{{ f }}", name: carol, state: absent, pwset: "{{ bin }}"}, register: absent_again}
    - {name: refused, pwset: {path: "{{ f }}.missing", name: bob, password: x, pwset: "{{ bin }}"}, register: refused, ignore_errors: true}
    - name: what each task did
      assert:
        that:
          - created.changed
          - not again.changed
          - before.stat.checksum == after.stat.checksum and before.stat.mtime == after.stat.mtime and before.stat.inode == after.stat.inode
          - predicted.changed
          - unwritten.stat.checksum == after.stat.checksum
          - changed.changed
          - carol.changed and not carol_again.changed
          - absent.changed and not absent_again.changed
          - refused.failed and refused.rc == 1
          - "'No such file or directory (use -c to create it)' in refused.msg"
PLAY
if ! ansible-playbook -i localhost, play.yml > play.out 2>&1; then
    cat play.out
    echo "FAIL: the playbook"
    exit 1
fi
fails=0
# One playbook, run in check mode, then for real twice, then checked again.
cat > twice.yml <<PLAY
- hosts: localhost
  connection: local
  gather_facts: false
  tasks:
    - pwset: {path: $work/twice.pw, name: dave, password: "$secret", create: true, pwset: $work/pwset-seen}
PLAY
recap() { ansible-playbook -i localhost, "$@" twice.yml 2>&1 | grep -o 'changed=[0-9]*' | head -n 1; }
for step in "--check changed=1" "changed=1" "changed=0" "--check changed=0"; do
    want=${step##* }
    opts=${step% *}
    [ "$opts" = "$step" ] && opts=""
    got=$(recap $opts)
    [ "$got" = "$want" ] || { echo "FAIL: twice.yml $opts: $got, want $want"; fails=1; }
    if [ "$step" = "--check changed=1" ] && [ -e twice.pw ]; then
        echo "FAIL: check mode made the file"; fails=1
    fi
done
if printf 'other\n' | "$pwset" -v site.pw bob >/dev/null; then :; else echo "FAIL: bob's password is not 'other'"; fails=1; fi
if grep -qF "$secret" argv; then echo "FAIL: the password was an argument of pwset"; fails=1; fi
if grep -qF "$secret" ansible.log play.out; then echo "FAIL: the password is in the log"; fails=1; fi
[ -s argv ] || { echo "FAIL: pwset never ran"; fails=1; }
[ "$fails" = 0 ] && echo "the same playbook changes the file once, check mode writes nothing, the password stays off command lines and logs"
exit $fails
