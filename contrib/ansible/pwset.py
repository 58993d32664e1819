# An Ansible module that keeps one user's entry of a web server's password
# file through pwset: idempotent (--ensure), with a check mode (--check) and
# a diff mode, the password handed over a pipe, never on a command line.
#
# Copyright (c) the pwset authors. ISC licence: see LICENSE.

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r"""
module: pwset
short_description: Set or remove a user's entry in a web server's password file
description:
  - Runs pwset, which takes the machine-wide lock, follows its path rule, rewrites the file
    in place (its inode, owner, mode and links kept) and completes interrupted updates.
  - A task changes the file only where the user's entry is not already set, as pwset --ensure
    means it, exactly what this task would write but for the salt, of the method and cost
    asked for (or their defaults) and verifying with the whole password; with C(hash), the
    very hash.
  - pwset runs in the password file's own directory, so that its temp file is on the file's
    own file system.
author:
  - The pwset authors
requirements:
  - pwset, on the PATH or named by C(pwset)
options:
  path:
    description: The password file.
    type: path
    required: true
  name:
    description: The user whose entry is set or removed.
    type: str
    required: true
  password:
    description:
      - The password, handed to pwset over a pipe (--password-fd). It must not hold a line feed, a
        carriage return or a NUL.
    type: str
  hash:
    description:
      - A hash to set as it is (pwset --hashed), instead of C(password). pwset takes only a
        whole, well-formed hash of a kind it can check.
    type: str
  state:
    description: Whether the user's entry is present or absent.
    type: str
    default: present
    choices: [present, absent]
  method:
    description: The hash method (pwset -m); pwset's default, bcrypt, when not given.
    type: str
  cost:
    description: The method's cost (pwset -C); the method's default when not given.
    type: int
  create:
    description: Create the file if it is missing (pwset -c).
    type: bool
    default: false
  group:
    description: "With C(create): the new file's group (pwset --group), and mode 0640 at most."
    type: str
  pwset:
    description: The pwset program.
    type: path
    default: pwset
attributes:
  check_mode:
    description: Runs pwset --check, which says what would change and writes nothing.
    support: full
  diff_mode:
    description: Says what happened to the user, never a password or a hash.
    support: full
  platform:
    description: Runs on the managed host.
    platforms: posix
"""

EXAMPLES = r"""
- name: Create the site's file for the web server's group, with bob in it
  pwset:
    path: /srv/site/site.pw
    name: bob
    password: "{{ vault_bob_password }}"
    create: true
    group: www-data

- name: Set carol's password from the vault, with yescrypt
  pwset:
    path: /srv/site/site.pw
    name: carol
    password: "{{ vault_carol_password }}"
    method: yescrypt

- name: Set dave's entry to a hash kept in the vault
  pwset:
    path: /srv/site/site.pw
    name: dave
    hash: "{{ vault_dave_hash }}"

- name: No more erin
  pwset:
    path: /srv/site/site.pw
    name: erin
    state: absent

- name: What would change, writing nothing
  pwset:
    path: /srv/site/site.pw
    name: bob
    password: "{{ vault_bob_password }}"
  check_mode: true
"""

RETURN = r"""
outcome:
  description:
    - What happened to the user's entry (in check mode, what would), one of C(added),
      C(changed), C(unchanged), C(removed) and C(absent).
  returned: always
  type: str
  sample: changed
msg:
  description: pwset's line for the user.
  returned: always
  type: str
  sample: Changing password for user bob
"""

import os
import re

from ansible.module_utils.basic import AnsibleModule

# pwset's line for the user, and what it means.
SAID = [
    (re.compile(r"^Adding user .*$"), "added"),
    (re.compile(r"^Changing password for user .*$"), "changed"),
    (re.compile(r"^Password for user .* is already set\.$"), "unchanged"),
    (re.compile(r"^Deleting user .*$"), "removed"),
]

# The diff's lines for each outcome: before, and what happened.
DIFF = {
    "added": ("absent", "added"),
    "changed": ("present", "password changed"),
    "unchanged": ("present", "present"),
    "removed": ("present", "removed"),
    "absent": ("absent", "absent"),
}


def run(module, path, args, secret=None):
    """pwset with args, in the password file's directory; the secret, if any, through a pipe
    as --password-fd, written whole and closed before pwset starts, so that a pwset that
    refuses before reading it leaves no writer to fail on a broken pipe."""
    fds = []
    if secret is not None:
        read_end, write_end = os.pipe()
        try:
            # Never blocks: a secret a pipe cannot hold is far past any pwset takes.
            os.set_blocking(write_end, False)
            data = secret.encode() + b"\n"
            if os.write(write_end, data) != len(data):
                raise BlockingIOError
        except BlockingIOError:
            os.close(read_end)
            module.fail_json(msg="the password or hash is too long")
        finally:
            os.close(write_end)
        fds = [read_end]
        args = ["--password-fd", str(read_end)] + args
    try:
        return module.run_command([module.params["pwset"]] + args, pass_fds=fds,
                                  cwd=os.path.dirname(path), ignore_invalid_cwd=False,
                                  expand_user_and_vars=False)
    finally:
        for fd in fds:
            os.close(fd)


def warnings(module, err):
    """pwset's warnings, each line of standard error, passed on."""
    for line in err.splitlines():
        if line.startswith("pwset: "):
            line = line[len("pwset: "):]
        if line:
            module.warn(line)


def finish(module, path, outcome, msg):
    name = module.params["name"]
    result = dict(changed=outcome in ("added", "changed", "removed"), outcome=outcome, msg=msg)
    if module._diff:
        before, after = DIFF[outcome]
        result["diff"] = dict(before="%s: %s\n" % (name, before), after="%s: %s\n" % (name, after),
                              before_header=path, after_header=path)
    module.exit_json(**result)


def said(module, out, rc, err):
    """The user's line among pwset's, and what it means."""
    for line in out.splitlines():
        for pattern, outcome in SAID:
            if pattern.match(line):
                return outcome, line
    module.fail_json(msg="pwset said nothing of the user: %s" % (err.strip() or out.strip()), rc=rc)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path", required=True),
            name=dict(type="str", required=True),
            password=dict(type="str", no_log=True),
            hash=dict(type="str", no_log=True),
            state=dict(type="str", default="present", choices=["present", "absent"]),
            method=dict(type="str"),
            cost=dict(type="int"),
            create=dict(type="bool", default=False),
            group=dict(type="str"),
            pwset=dict(type="path", default="pwset"),
        ),
        mutually_exclusive=[("password", "hash")],
        required_if=[("state", "present", ("password", "hash"), True)],
        supports_check_mode=True,
    )
    p = module.params
    # Absolute, as given (never normalised past a symbolic link): pwset walks
    # it itself, and runs in its directory.
    path = p["path"] if os.path.isabs(p["path"]) else os.path.join(os.getcwd(), p["path"])
    check = ["--check"] if module.check_mode else []
    operands = ["--", path, p["name"]]
    if p["state"] == "absent":
        rc, out, err = run(module, path, ["-D"] + check + operands)
        if rc == 4:  # no such user: nothing to remove
            finish(module, path, "absent", err.strip())
        if rc != 0:
            module.fail_json(msg=err.strip() or out.strip(), rc=rc)
        warnings(module, err)
        outcome, line = said(module, out, rc, err)
        finish(module, path, outcome, line)
    secret = p["hash"] if p["hash"] is not None else p["password"]
    which = "hash" if p["hash"] is not None else "password"
    if any(c in secret for c in "\n\r\0"):
        # pwset reads one line: the rest would be cut off, and the part
        # before it set.
        module.fail_json(msg="the %s holds a line feed, a carriage return or a NUL" % which)
    args = ["--ensure"] + check
    if p["hash"] is not None:
        args.append("--hashed")
    if p["method"]:
        args += ["-m", p["method"]]
    if p["cost"]:
        args += ["-C", str(p["cost"])]
    if p["create"]:
        args.append("-c")
    if p["group"]:
        args += ["--group", p["group"]]
    rc, out, err = run(module, path, args + operands, secret)
    if rc != 0:
        module.fail_json(msg=err.strip() or out.strip(), rc=rc)
    warnings(module, err)
    outcome, line = said(module, out, rc, err)
    finish(module, path, outcome, line)


if __name__ == "__main__":
    main()
