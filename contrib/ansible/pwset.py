# An Ansible module that keeps one user's entry of a web server's password
# file through pwset: idempotent (--ensure), with a check mode (--check), the
# password handed over a descriptor, never on a command line.
#
# Copyright (c) the pwset authors. ISC licence: see LICENSE.

DOCUMENTATION = r"""
module: pwset
short_description: Set or remove a user's entry in a web server's password file
description:
  - Runs pwset, which takes the machine-wide lock, follows its path rule, rewrites the file
    in place (its inode, owner, mode and links kept) and completes interrupted updates.
  - A run changes the file only where the user's entry does not already verify with the
    password (or hold the hash).
options:
  path: {description: The password file., type: path, required: true}
  name: {description: The user., type: str, required: true}
  password: {description: The password (never logged)., type: str, no_log: true}
  hash: {description: A hash to set as it is (pwset --hashed)., type: str, no_log: true}
  state: {description: present or absent., type: str, default: present, choices: [present, absent]}
  method: {description: The hash method (pwset -m)., type: str}
  cost: {description: Its cost (pwset -C)., type: int}
  create: {description: Create the file if it is missing (pwset -c)., type: bool, default: false}
  group: {description: With create, the new file's group (pwset --group)., type: str}
  pwset: {description: The pwset binary., type: path, default: pwset}
"""

import os
import subprocess

from ansible.module_utils.basic import AnsibleModule


def run(module, args, secret=None):
    """pwset with args; the secret, if any, through a pipe as --password-fd."""
    fds = ()
    read_end = None
    if secret is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, secret.encode() + b"\n")  # a pipe holds far more than one line
        os.close(write_end)
        args = ["--password-fd", str(read_end)] + args
        fds = (read_end,)
    try:
        done = subprocess.run([module.params["pwset"]] + args, pass_fds=fds,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError as e:
        module.fail_json(msg="cannot run pwset: %s" % e)
    finally:
        if read_end is not None:
            os.close(read_end)
    return done.returncode, done.stdout, done.stderr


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
    check = ["--check"] if module.check_mode else []
    operands = ["--", p["path"], p["name"]]
    if p["state"] == "absent":
        rc, out, err = run(module, ["-D"] + check + operands)
        if rc == 4:  # no such user: nothing to remove
            module.exit_json(changed=False, msg=err.strip())
        if rc != 0:
            module.fail_json(msg=err.strip() or out.strip(), rc=rc)
        module.exit_json(changed=True, msg=out.splitlines()[0] if out else "")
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
    secret = p["hash"] if p["hash"] is not None else p["password"]
    rc, out, err = run(module, args + operands, secret)
    if rc != 0:
        module.fail_json(msg=err.strip() or out.strip(), rc=rc)
    first = out.splitlines()[0] if out else ""
    module.exit_json(changed=not first.endswith(" is already set."), msg=first)


if __name__ == "__main__":
    main()
