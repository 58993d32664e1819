#!/bin/bash
# End to end with the real clients: nginx and lighttpd, on the loopback of
# a private network namespace, each protecting locations with password
# files that pwset made (every method it makes, the classic run's file, a
# batch, a file after -D); curl checks that every user's right password
# gets 200, and a wrong one, a deleted user and an unknown user 401, and
# that pwset -v agrees with the servers.
#   servers_test.sh PWSET       (exit 77: skipped, the reason said)
set -u
pwset=$(realpath "$1")
for tool in nginx lighttpd curl; do
    if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
        echo "skipped: $tool is not installed (scripts/setup --tests installs it)"
        exit 77
    fi
done
PATH=$PATH:/usr/sbin
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the servers' masters need root to start their workers"
    exit 77
fi
if [ -z "${PWSET_IN_NETNS:-}" ]; then
    # A loopback of its own: the servers' ports and the update lock are private.
    exec unshare --net env PWSET_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up 2>/dev/null || { echo "skipped: no loopback in a namespace here"; exit 77; }
work=$(mktemp -d)
chmod 755 "$work"
trap 'kill $(cat "$work"/*.pid 2>/dev/null) 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work" || exit 1
fails=0
fail() { echo "FAIL: $*"; fails=1; }

# Every method pwset makes, one user each; the classic run's file; a batch;
# a file after -D.
methods="bcrypt yescrypt sha512 sha256 md5 apr1 des"
for m in $methods; do
    printf 'pw-%s\n' "$m" | "$pwset" -c -m "$m" methods.pw "u_$m" 2>/dev/null >/dev/null ||
        fail "making u_$m"
done
: > classic.pw
"$pwset" classic.pw alice pw-alice >/dev/null || fail "classic run"
"$pwset" classic.pw bob pw-bob >/dev/null || fail "classic run"
printf 'carol:pw-carol\ndave:pw-dave\n' | "$pwset" -c -b batch.pw >/dev/null || fail "batch"
printf 'erin:pw-erin\ngone:pw-gone\n' | "$pwset" -c -b deleted.pw >/dev/null || fail "batch"
"$pwset" -D deleted.pw gone >/dev/null || fail "delete"
chmod 644 ./*.pw

cat > nginx.conf <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/nginx.err;
events {}
http {
    access_log off;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen 127.0.0.1:8081;
        root $work;
        location /methods/ { auth_basic "m"; auth_basic_user_file $work/methods.pw; }
        location /classic/ { auth_basic "c"; auth_basic_user_file $work/classic.pw; }
        location /batch/ { auth_basic "b"; auth_basic_user_file $work/batch.pw; }
        location /deleted/ { auth_basic "d"; auth_basic_user_file $work/deleted.pw; }
    }
}
CONF
# lighttpd's backend for files of crypt(3) hashes, by the name its module
# gives it.
userfile=$(grep -ao 'auth\.backend\.[a-z]*passwd\.userfile' /usr/lib/lighttpd/mod_authn_file.so 2>/dev/null | head -n 1)
backend=${userfile#auth.backend.}
backend=${backend%.userfile}
if [ -z "$userfile" ]; then
    echo "skipped: lighttpd's file backend is not where Debian puts it"
    exit 77
fi
cat > lighttpd.conf <<CONF
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = 8082
server.pid-file = "$work/lighttpd.pid"
server.errorlog = "$work/lighttpd.err"
server.modules = ("mod_auth", "mod_authn_file")
auth.backend = "$backend"
$userfile = "$work/methods.pw"
\$HTTP["url"] =~ "^/methods/" { auth.require = ("" => ("method" => "basic", "realm" => "m", "require" => "valid-user")) }
\$HTTP["url"] =~ "^/classic/" { $userfile = "$work/classic.pw"
    auth.require = ("" => ("method" => "basic", "realm" => "c", "require" => "valid-user")) }
\$HTTP["url"] =~ "^/batch/" { $userfile = "$work/batch.pw"
    auth.require = ("" => ("method" => "basic", "realm" => "b", "require" => "valid-user")) }
\$HTTP["url"] =~ "^/deleted/" { $userfile = "$work/deleted.pw"
    auth.require = ("" => ("method" => "basic", "realm" => "d", "require" => "valid-user")) }
CONF
mkdir tmp
for d in methods classic batch deleted; do mkdir -p "$d" && echo ok > "$d/index.html"; done
nginx -p "$work" -c "$work/nginx.conf" 2>nginx.start || { cat nginx.start; fail "nginx did not start"; }
lighttpd -f "$work/lighttpd.conf" 2>lighttpd.start || { cat lighttpd.start; fail "lighttpd did not start"; }
# Both listening before the first request.
for port in 8081 8082; do
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.05
    done
done

# The status of port's location for user and password.
status() { curl -s -o /dev/null -w '%{http_code}' -u "$3:$4" "http://127.0.0.1:$1/$2/index.html"; }
expect() { # port location user password want
    got=$(status "$1" "$2" "$3" "$4")
    [ "$got" = "$5" ] || fail "port $1 /$2/ $3:$4: $got, want $5"
}
for port in 8081 8082; do
    for m in $methods; do
        expect $port methods "u_$m" "pw-$m" 200
        expect $port methods "u_$m" "wrong" 401
    done
    expect $port methods nobody pw 401
    expect $port classic alice pw-alice 200
    expect $port classic bob pw-bob 200
    expect $port classic bob pw-alice 401
    expect $port batch carol pw-carol 200
    expect $port batch dave pw-dave 200
    expect $port batch dave pw-carol 401
    expect $port deleted erin pw-erin 200
    expect $port deleted gone pw-gone 401
done

# pwset -v agrees with the servers on every kind they check, made by
# pwset or not: right is 0 where a server says 200, wrong is 3.
printf 'k_sha1:{SHA}0nofEXcSAJSXFLGvmfBIpBb11vQ=\nk_ssha:{SSHA}jm4Z+kdsIJsKyCpyMvSNy4xEv3VTQUxUeQ==\nk_plain:{PLAIN}right\n' >> methods.pw
for m in $methods; do
    printf 'pw-%s\n' "$m" | "$pwset" -v methods.pw "u_$m" >/dev/null; [ $? = 0 ] || fail "-v u_$m"
    printf 'wrong\n' | "$pwset" -v methods.pw "u_$m" >/dev/null; [ $? = 3 ] || fail "-v u_$m wrong"
done
for k in sha1 ssha plain; do
    expect 8081 methods "k_$k" right 200
    expect 8081 methods "k_$k" wrong 401
    printf 'right\n' | "$pwset" -v methods.pw "k_$k" >/dev/null 2>&1; [ $? = 0 ] || fail "-v k_$k"
    printf 'wrong\n' | "$pwset" -v methods.pw "k_$k" >/dev/null 2>&1; [ $? = 3 ] || fail "-v k_$k wrong"
done
# lighttpd checks {SHA} too, but neither {SSHA} nor {PLAIN}.
expect 8082 methods k_sha1 right 200
expect 8082 methods k_sha1 wrong 401
if [ "$fails" = 0 ]; then
    echo "nginx and lighttpd accept every entry pwset makes, and -v agrees with them"
fi
exit $fails
