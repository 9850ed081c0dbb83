#!/bin/sh
# Runs the WinHTTP client's test under Wine against servers on this host:
#   http_win_test.sh <openssl> <python> <release_server.py> <wine-run> <trust-ca.exe> <test.exe>
#                    [test arguments...]
# Makes two test CAs and a certificate for localhost from each (nothing of it outlives the run),
# serves the same files over https with each and over plain http, adds the first CA to the Wine
# prefix's CurrentUser Root store with <trust-ca.exe>, and runs <test.exe> with the three ports
# in NORVANTA_TEST_HTTPS_PORT, NORVANTA_TEST_UNTRUSTED_PORT and NORVANTA_TEST_PLAIN_PORT.
set -eu
openssl=$1 python=$2 server=$3 wine_run=$4 trust_ca=$5 test_program=$6
shift 6

work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-winhttp-XXXXXX")
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# make_ca <name>; make_leaf <ca> <name>: a certificate for localhost signed by <ca>.
make_ca() {
    "$openssl" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Norvanta Test $1" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -keyout "$work/$1.key" -out "$work/$1.pem" >/dev/null 2>&1
}
make_leaf() {
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/$2.ext"
    "$openssl" req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/$2.key" \
        -out "$work/$2.csr" >/dev/null 2>&1
    "$openssl" x509 -req -days 2 -in "$work/$2.csr" -CA "$work/$1.pem" -CAkey "$work/$1.key" \
        -CAcreateserial -extfile "$work/$2.ext" -out "$work/$2.pem" >/dev/null 2>&1
}
make_ca trusted-ca
make_leaf trusted-ca trusted
make_ca untrusted-ca
make_leaf untrusted-ca untrusted
"$openssl" x509 -in "$work/trusted-ca.pem" -outform DER -out "$work/trusted-ca.der"

# The served files and their markers (see release_server.py).
www=$work/www
mkdir -p "$www"
"$python" - "$www" <<'PY'
import os, sys
www = sys.argv[1]
def pattern(n):
    return bytes((7 * i + 3) % 256 for i in range(n))
def put(name, content, **markers):
    with open(os.path.join(www, name), "wb") as f:
        f.write(content)
    for marker, value in markers.items():
        with open(os.path.join(www, name + "." + marker), "w") as f:
            f.write(value)
body = pattern(300000)
put("body.bin", body)
put("nolength.bin", body, nolength="")
put("slow.bin", body, delay="30")
put("stalled.bin", body, stall="30")
put("trickle.bin", pattern(40960), trickle="0.4")
put("empty", b"", status="204")
put("broken", b"", status="500")
PY

# start <name> <server options...>: a server in the background; its port in $work/<name>.port.
start() {
    name=$1
    shift
    "$python" "$server" --root "$www" --port-file "$work/$name.port" --log "$work/$name.log" \
        "$@" >"$work/$name.out" 2>&1 &
    pids="$pids $!"
}
start https --cert "$work/trusted.pem" --key "$work/trusted.key"
start untrusted --cert "$work/untrusted.pem" --key "$work/untrusted.key"
start plain --plain
for name in https untrusted plain; do
    n=0
    while [ ! -f "$work/$name.port" ]; do
        n=$((n + 1))
        if [ "$n" -gt 200 ]; then
            echo "the $name server did not start:" >&2
            cat "$work/$name.out" >&2
            exit 1
        fi
        sleep 0.05
    done
done

"$wine_run" "$trust_ca" "$(winepath -w "$work/trusted-ca.der")"
NORVANTA_TEST_HTTPS_PORT=$(cat "$work/https.port") \
NORVANTA_TEST_UNTRUSTED_PORT=$(cat "$work/untrusted.port") \
NORVANTA_TEST_PLAIN_PORT=$(cat "$work/plain.port") \
    "$wine_run" "$test_program" "$@"
