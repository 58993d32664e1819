#!/bin/sh
# Installs pwset under a scratch prefix, builds its Debian package, unpacks
# that into a scratch root and runs the installed pwset on a sample file.
#   package_test.sh BUILD-DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/pwset" ] || fail "no bin/pwset under the prefix"
[ -f "$work/prefix/share/man/man1/pwset.1" ] || fail "no share/man/man1/pwset.1 under the prefix"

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

dpkg -x "$deb" "$work/root"
[ -f "$work/root/usr/share/man/man1/pwset.1" ] || fail "package lacks the manual page"
cd "$work"
printf '# site\nalice:abJnggxhB/yWI\nbob:old:Bob\n' > site.pw
out=$("$work/root/usr/bin/pwset" site.pw bob 'pk9-pass') || fail "installed pwset failed: $out"
[ "$out" = "Changing password for user bob" ] || fail "unexpected output: $out"
hash=$(sed -n 3p site.pw | tr -d '\r' | sed 's/^bob://')
want=$(perl -e 'print crypt($ARGV[0], $ARGV[1])' 'pk9-pass' "$hash")
[ "$hash" = "$want" ] || fail "bad entry: bob:$hash"
[ "$(head -n 2 site.pw)" = "$(printf '# site\r\nalice:abJnggxhB/yWI\r')" ] || fail "other lines changed"
[ "$(ls)" = "$(printf 'pkg\nprefix\nroot\nsite.pw')" ] || fail "left behind: $(ls)"
echo "package test: $(basename "$deb") installs and runs; Depends: $deps"
