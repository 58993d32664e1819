#!/bin/sh
# Installs pwset under a scratch prefix, builds its Debian package, checks it
# with lintian, unpacks it into a scratch root and runs the installed pwset
# on a sample file, in a network namespace of its own where one can be had.
#   package_test.sh BUILD-DIR
set -eu
ulimit -f 1048576 # no file the test writes may grow past 1 GiB
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*"; exit 1; }
# Runs a command where the update lock is private to it.
isolated() {
    if unshare --net true 2>/dev/null; then
        unshare --net "$@"
    elif unshare --user --map-current-user --net true 2>/dev/null; then
        unshare --user --map-current-user --net "$@"
    else
        "$@"
    fi
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/pwset" ] || fail "no bin/pwset under the prefix"
for f in share/man/man1/pwset.1.gz share/doc/pwset/copyright share/doc/pwset/changelog.gz \
         share/bash-completion/completions/pwset; do
    [ -f "$work/prefix/$f" ] || fail "no $f under the prefix"
done
grep -q '^License: ISC' "$work/prefix/share/doc/pwset/copyright" || fail "copyright lacks the licence"

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
set -- "$work"/pkg/pwset_*.deb
[ -f "$1" ] || fail "no package built"
deb=$1
case $(basename "$deb") in
    pwset_[0-9]*.[0-9]*_"$(dpkg --print-architecture)".deb) ;;
    *) fail "not a Debian-style file name: $(basename "$deb")" ;;
esac
deps=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcrypt1; do
    echo "$deps" | grep -q "$lib" || fail "Depends lacks $lib: $deps"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
if command -v lintian >/dev/null; then
    strict="--pedantic -I -E --fail-on error,warning,info,pedantic"
    # shellcheck disable=SC2086
    lintian $strict "$deb" 2>&1 | grep -v 'running with root' || true
    # shellcheck disable=SC2086
    lintian $strict "$deb" >/dev/null 2>&1 || fail "lintian reports something, even pedantic"
fi
# Built as Debian builds: the stack protector in, no compiler comments. The
# C++ runtime, libgcc and XXH3 built in, and named as built using their
# sources; libcrypt shared (its methods and their fixes come with the system).
dpkg -x "$deb" "$work/check"
bin=$work/check/usr/bin/pwset
nm -D "$bin" | grep -q __stack_chk_fail || fail "no stack protector"
needed=$(readelf -d "$bin" | grep NEEDED)
! echo "$needed" | grep -q 'libstdc++\|libgcc_s\|libxxhash' || fail "a built-in library is loaded: $needed"
echo "$needed" | grep -q 'libcrypt\.so' || fail "libcrypt not shared: $needed"
using=$(dpkg-deb -f "$deb" Built-Using)
for src in 'gcc-[0-9]+' xxhash; do
    echo "$using" | grep -Eq "(^|, )$src \(= [^)]+\)(,|$)" || fail "Built-Using lacks $src: $using"
done
! readelf -S "$bin" | grep -q '\.comment' || fail "the binary has a .comment section"
rm -rf "$work/check"

dpkg -x "$deb" "$work/root"
[ -f "$work/root/usr/share/man/man1/pwset.1.gz" ] || fail "package lacks the manual page"
bash -n "$work/root/usr/share/bash-completion/completions/pwset" || fail "completion does not parse"
cd "$work"
printf '# site\nalice:abJnggxhB/yWI\nbob:old:Bob\n' > site.pw
pwset=$work/root/usr/bin/pwset
out=$(isolated "$pwset" site.pw bob 'pk9-pass') || fail "installed pwset failed: $out"
[ "$out" = "Changing password for user bob" ] || fail "unexpected output: $out"
hash=$(sed -n 3p site.pw | tr -d '\r' | sed 's/^bob://')
want=$(perl -e 'print crypt($ARGV[0], $ARGV[1])' 'pk9-pass' "$hash")
[ "$hash" = "$want" ] || fail "bad entry: bob:$hash"
[ "$(head -n 2 site.pw)" = "$(printf '# site\r\nalice:abJnggxhB/yWI\r')" ] || fail "other lines changed"
out=$(echo 'pk9-pass' | "$pwset" -v site.pw bob) || fail "installed pwset -v failed: $out"
out=$(echo 'x' | isolated "$pwset" -m sha512 site.pw carol) || fail "installed pwset -m failed: $out"
sed -n 4p site.pw | grep -q '^carol:\$6\$' || fail "no sha512 entry for carol"
[ "$(ls)" = "$(printf 'pkg\nprefix\nroot\nsite.pw')" ] || fail "left behind: $(ls)"
echo "package test: $(basename "$deb") installs, passes lintian and runs; Depends: $deps"
