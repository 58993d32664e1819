#!/bin/bash
# The Ansible module with real Ansible: playbooks against localhost, in a
# network namespace of their own (the update lock stays private). The same
# playbook run twice changes the file once; check mode predicts it and writes
# nothing; the password is in no process's arguments and in no log, and in
# no diff; a password that pwset would cut at a line end is refused; the
# documentation parses whole; the sanity tests that need no network pass.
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
hash=$("$pwset" -n -m sha512 ella "another-$secret" | cut -d: -f2-)
# pwset as the module runs it, where and with what, written down first.
cat > pwset-seen <<WRAP
#!/bin/sh
printf '%s|%s\n' "\$PWD" "\$*" >> "$work/argv"
exec "$pwset" "\$@"
WRAP
chmod +x pwset-seen
# And as it speaks after completing an interrupted update: that line first.
cat > pwset-completing <<WRAP
#!/bin/sh
echo "Completed an interrupted update of $work/site.pw."
exec "$work/pwset-seen" "\$@"
WRAP
chmod +x pwset-completing
mkdir sites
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
    - {name: after a completion, pwset: {path: "{{ f }}", name: bob, password: "{{ pw }}", pwset: "$work/pwset-completing"}, register: completed}
    - {name: predicted, pwset: {path: "{{ f }}", name: bob, password: other, pwset: "{{ bin }}"}, check_mode: true, register: predicted}
    - {name: unwritten, stat: {path: "{{ f }}", checksum_algorithm: sha1}, register: unwritten}
    - {name: changed, pwset: {path: "{{ f }}", name: bob, password: other, pwset: "{{ bin }}"}, register: changed}
    - {name: carol, pwset: {path: "{{ f }}", name: carol, hash: "{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=", pwset: "{{ bin }}"}, register: carol}
    - {name: carol again, pwset: {path: "{{ f }}", name: carol, hash: "{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=", pwset: "{{ bin }}"}, register: carol_again}
    - {name: with carol, stat: {path: "{{ f }}", checksum_algorithm: sha1}, register: with_carol}
    - {name: carol predicted gone, pwset: {path: "{{ f }}", name: carol, state: absent, pwset: "{{ bin }}"}, check_mode: true, register: absent_predicted}
    - {name: carol still there, stat: {path: "{{ f }}", checksum_algorithm: sha1}, register: kept}
    - {name: absent, pwset: {path: "{{ f }}", name: carol, state: absent, pwset: "{{ bin }}"}, register: absent}
    - {name: absent again, pwset: {path: "{{ f }}", name: carol, state: absent, pwset: "{{ bin }}"}, register: absent_again}
    - {name: refused, pwset: {path: "{{ f }}.missing", name: bob, password: x, pwset: "{{ bin }}"}, register: refused, ignore_errors: true}
    - {name: a line feed, pwset: {path: "{{ f }}", name: gina, password: "A\nB", pwset: "{{ bin }}"}, register: lf, ignore_errors: true}
    - {name: a carriage return, pwset: {path: "{{ f }}", name: gina, password: "A\r", pwset: "{{ bin }}"}, register: cr, ignore_errors: true}
    - {name: a hash with a line feed, pwset: {path: "{{ f }}", name: gina, hash: "$hash\n", pwset: "{{ bin }}"}, register: hash_lf, ignore_errors: true}
    - {name: sha512, pwset: {path: "{{ f }}", name: erin, password: pw, method: sha512, pwset: "{{ bin }}"}, register: sha}
    - {name: md5, pwset: {path: "{{ f }}", name: frank, password: pw, method: md5, pwset: "{{ bin }}"}, register: md5}
    - {name: elsewhere, pwset: {path: "$work/sites/a.pw", name: bob, password: pw, create: true, pwset: "{{ bin }}"}, register: elsewhere}
    - {name: a path like an option, pwset: {path: "-D", name: bob, password: pw, create: true, pwset: "{{ bin }}"}, register: dashed}
    - name: what each task did
      assert:
        that:
          - created.changed and created.outcome == 'added'
          - not again.changed and again.outcome == 'unchanged'
          - not completed.changed and completed.msg == 'Password for user bob is already set.'
          - before.stat.checksum == after.stat.checksum and before.stat.mtime == after.stat.mtime and before.stat.inode == after.stat.inode
          - predicted.changed and predicted.outcome == 'changed'
          - unwritten.stat.checksum == after.stat.checksum
          - changed.changed and changed.outcome == 'changed'
          - carol.changed and not carol_again.changed
          - absent_predicted.changed and absent_predicted.outcome == 'removed'
          - kept.stat.checksum == with_carol.stat.checksum and kept.stat.mtime == with_carol.stat.mtime
          - absent.changed and absent.outcome == 'removed'
          - not absent_again.changed and absent_again.outcome == 'absent'
          - refused.failed and refused.rc == 1
          - "'No such file or directory (use -c to create it)' in refused.msg"
          - lf.failed and lf.msg == 'the password holds a line feed, a carriage return or a NUL'
          - cr.failed and cr.msg == lf.msg
          - hash_lf.failed and hash_lf.msg == 'the hash holds a line feed, a carriage return or a NUL'
          - sha.outcome == 'added' and elsewhere.outcome == 'added' and dashed.outcome == 'added'
          - "md5.warnings | select('search', 'md5 is a fast hash') | list | length == 1"
PLAY
if ! ansible-playbook -i localhost, play.yml > play.out 2>&1; then
    cat play.out
    echo "FAIL: the playbook"
    exit 1
fi
fails=0
fail() { echo "FAIL: $*"; fails=1; }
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
    [ "$got" = "$want" ] || fail "twice.yml $opts: $got, want $want"
    if [ "$step" = "--check changed=1" ] && [ -e twice.pw ]; then
        fail "check mode made the file"
    fi
done
# The diff names the user and what happened, never a password or a hash.
cat > diff.yml <<PLAY
- hosts: localhost
  connection: local
  gather_facts: false
  tasks:
    - pwset: {path: $work/twice.pw, name: dave, password: "another-$secret", pwset: $work/pwset-seen}
    - pwset: {path: $work/twice.pw, name: ella, hash: "$hash", pwset: $work/pwset-seen}
    - pwset: {path: $work/twice.pw, name: dave, state: absent, pwset: $work/pwset-seen}
PLAY
ansible-playbook -i localhost, --diff diff.yml > diff.out 2>&1 || fail "the --diff playbook: $(cat diff.out)"
for said in "+dave: password changed" "+ella: added" "+dave: removed" "-dave: present" "-ella: absent"; do
    grep -qxF -- "$said" diff.out || fail "the diff does not say $said: $(cat diff.out)"
done
grep -qF -e "$secret" -e "$hash" -e '$2y$' diff.out && fail "a secret or a hash in the diff: $(cat diff.out)"
if printf 'other\n' | "$pwset" -v site.pw bob >/dev/null; then :; else fail "bob's password is not 'other'"; fi
grep -q '^gina:' site.pw && fail "a password with a line end was set in part"
grep -qF 'gina' argv && fail "pwset ran for a password or hash with a line end"
grep -q '^erin:\$6\$' site.pw || fail "the method was not sha512: $(grep ^erin: site.pw)"
grep -q '^bob:' -- -D || fail "a path like an option did not name the file -D"
grep -qF "$work/sites|" argv || fail "pwset did not run in the file's directory: $(grep a.pw argv)"
grep -qF "$secret" argv && fail "the password was an argument of pwset"
grep -qF "$secret" ansible.log play.out && fail "the password is in the log"
[ -s argv ] || fail "pwset never ran"
# The documentation: valid YAML, every option whole and typed as the module
# takes it, examples, return values and attributes.
if ! ansible-doc -j -M "$library" pwset > doc.json 2> doc.err; then
    fail "ansible-doc: $(cat doc.err)"
elif ! /usr/bin/python3 - doc.json <<'CHECK'
import json, sys
d = json.load(open(sys.argv[1]))["pwset"]
doc = d["doc"]
want = {"path": "path", "name": "str", "password": "str", "hash": "str", "state": "str",
        "method": "str", "cost": "int", "create": "bool", "group": "str", "pwset": "path"}
bad = []
if {k: v.get("type") for k, v in doc["options"].items()} != want:
    bad.append("options %s" % sorted(doc["options"]))
for name, o in doc["options"].items():
    if set(o) - {"description", "type", "required", "default", "choices"} or not o.get("description"):
        bad.append("option %s: %s" % (name, o))
if "mode 0640" not in doc["options"]["group"]["description"]:
    bad.append("group's description is cut: %s" % doc["options"]["group"]["description"])
for key in ("author", "requirements", "short_description", "description"):
    if not doc.get(key):
        bad.append("no " + key)
a = doc.get("attributes", {})
if (a.get("check_mode", {}).get("support"), a.get("diff_mode", {}).get("support"),
        a.get("platform", {}).get("platforms")) != ("full", "full", "posix"):
    bad.append("attributes %s" % a)
if "no_log" in json.dumps(doc):
    bad.append("no_log in the documentation")
if d["examples"].count("- name:") < 5 or sorted(d["return"] or {}) != ["msg", "outcome"]:
    bad.append("examples or return values missing")
if bad:
    print("; ".join(bad))
sys.exit(1 if bad else 0)
CHECK
then
    fail "the documentation"
fi
# The sanity tests that need no network, in a collection tree of the module.
tree=$work/collection/ansible_collections/pwset/web
mkdir -p "$tree/plugins/modules"
cp "$library/pwset.py" "$tree/plugins/modules/"
tests="action-plugin-docs changelog compile empty-init future-import-boilerplate ignores line-endings
    metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys no-dict-itervalues
    no-get-exception no-illegal-filenames no-main-display no-smart-quotes no-unicode-literals pslint
    replace-urlopen runtime-metadata shebang shellcheck symlinks use-argspec-type-path use-compat-six"
python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if ! (cd "$tree" && ansible-test sanity --python "$python" $(printf -- '--test %s ' $tests)) > sanity.out 2>&1; then
    fail "ansible-test sanity: $(grep -v '^Running\|locale' sanity.out)"
fi
[ "$fails" = 0 ] && echo "the same playbook changes the file once, check mode writes nothing, the diff and the password stay off command lines and logs, line ends are refused, the documentation is whole, the sanity tests pass"
exit $fails
