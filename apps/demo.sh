#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo behind ./run demo: a local pyftpdlib server over a temporary folder,
# and the ferrow client run against it, each step checked.
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_DIR [--keep]}" && pwd)
keep=${FERROW_DEMO_KEEP:-0}
case "${2:-}" in
    --keep) keep=1 ;;
    "") ;;
    *) echo "usage: ./run demo [--keep]" >&2; exit 2 ;;
esac
ferrow="$build/bin/ferrow"
formhost="$build/bin/formhost"
[ -x "$ferrow" ] || { echo "demo: $ferrow is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ferrow-demo.XXXXXX")
root="$work/server"
mkdir -p "$root/upload" "$work/client"
server_pid=
tls_pid=
stop_servers() {
    if [ -n "$tls_pid" ]; then
        kill "$tls_pid" 2>/dev/null || true
        wait "$tls_pid" 2>/dev/null || true
    fi
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
# The temporary folder (two copies of the sample, the server's root) goes
# at the end, whatever happened, unless the run was asked to keep it.
cleanup() {
    stop_servers
    if [ "$keep" = 1 ]; then
        echo "   kept: $work"
    else
        rm -rf "$work"
        echo "   removed $work (./run demo --keep, or FERROW_DEMO_KEEP=1, keeps it)"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A one-off password for this run, handed over in the environment only.
export FERROW_PASSWORD
FERROW_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

echo "== preparing a 32 MiB sample file"
head -c $((32 * 1024 * 1024)) /dev/urandom > "$root/sample.bin"

cat > "$work/server.py" <<'PY'
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
import logging
logging.basicConfig(level=logging.ERROR)
auth = DummyAuthorizer()
auth.add_user("demo", os.environ["FERROW_PASSWORD"], sys.argv[1], perm="elradfmwMT")
FTPHandler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
PY
echo "== starting pyftpdlib on a free loopback port"
coproc SERVER { exec /usr/bin/python3 "$work/server.py" "$root" 2>"$work/server.log"; }
server_pid=$SERVER_PID
read -r -t 20 port <&"${SERVER[0]}" || { echo "demo: the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
base="ftp://demo@127.0.0.1:$port"
echo "   server at $base (root $root)"

step() { echo; echo "== $*"; }
cd "$work/client"

step "download (passive mode, the default): ferrow get $base/sample.bin -o downloaded.bin"
"$ferrow" get "$base/sample.bin" -o downloaded.bin
cmp "$root/sample.bin" downloaded.bin && echo "   ok: downloaded.bin is identical to the original"

step "upload: ferrow put downloaded.bin $base/upload/"
"$ferrow" put downloaded.bin "$base/upload/"
cmp downloaded.bin "$root/upload/downloaded.bin" && echo "   ok: the uploaded file is identical"

step "listing: ferrow ls $base/upload/"
"$ferrow" ls "$base/upload/" | tee listing.txt
grep -q downloaded.bin listing.txt && echo "   ok: the listing names the uploaded file"

step "size: ferrow size $base/sample.bin"
size=$("$ferrow" size "$base/sample.bin")
echo "   $size"
[ "$size" = "$(stat -c %s "$root/sample.bin")" ] && echo "   ok: the size matches the file on the server"

step "active mode: ferrow --active get $base/sample.bin -o active.bin"
"$ferrow" --active get "$base/sample.bin" -o active.bin
cmp "$root/sample.bin" active.bin && echo "   ok: the server connected back and active.bin is identical"

step "FTP over TLS: a second pyftpdlib that demands TLS, with a certificate made for this run"
# A CA of the demo's own, and a server certificate for 127.0.0.1 signed by it.
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Ferrow demo CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/ext.cnf" -out "$tls/server.pem" 2>/dev/null
cat > "$work/tls-server.py" <<'PY'
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
import logging
logging.basicConfig(level=logging.ERROR)
auth = DummyAuthorizer()
auth.add_user("demo", os.environ["FERROW_PASSWORD"], sys.argv[1], perm="elradfmwMT")
TLS_FTPHandler.authorizer = auth
TLS_FTPHandler.certfile, TLS_FTPHandler.keyfile = sys.argv[2], sys.argv[3]
TLS_FTPHandler.tls_control_required = True
TLS_FTPHandler.tls_data_required = True
server = FTPServer(("127.0.0.1", 0), TLS_FTPHandler)
with open(sys.argv[4] + ".tmp", "w") as f:
    f.write("%d\n" % server.socket.getsockname()[1])
os.rename(sys.argv[4] + ".tmp", sys.argv[4])
server.serve_forever()
PY
/usr/bin/python3 "$work/tls-server.py" "$root" "$tls/server.pem" "$tls/server.key" "$work/tls-port" \
    2>"$work/tls-server.log" &
tls_pid=$!
for _ in $(seq 100); do [ -s "$work/tls-port" ] && break; sleep 0.1; done
[ -s "$work/tls-port" ] || { echo "demo: the TLS server did not start:" >&2; cat "$work/tls-server.log" >&2; exit 1; }
tls_base="ftp://demo@127.0.0.1:$(cat "$work/tls-port")"
echo "   ferrow --tls --cacert tls/ca.pem --verbose get $tls_base/sample.bin -o tls.bin"
"$ferrow" --tls --cacert "$tls/ca.pem" --verbose get "$tls_base/sample.bin" -o tls.bin 2>&1 \
    | grep -E '^\* TLS|AUTH TLS|PROT|^ferrow:' || true
cmp "$root/sample.bin" tls.bin && echo "   ok: downloaded over TLS and identical"
kill "$tls_pid" 2>/dev/null || true
wait "$tls_pid" 2>/dev/null || true
tls_pid=

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x "$formhost" ]; then
    step "opening formhost on the same server (close its window to finish)"
    # A form whose engine points at the demo server; the password is typed in.
    cat > "$work/demo-form.json" <<JSON
{"caption": "Ferrow demo", "controls": [
 {"class": "engine", "name": "engine1", "left": 0, "top": 0, "width": 480, "height": 480,
  "properties": [
   {"name": "RemoteHost", "type": "text", "value": "127.0.0.1"},
   {"name": "RemotePort", "type": "i32", "value": $port},
   {"name": "UserName", "type": "text", "value": "demo"}]},
 {"class": "ProgressDisplay", "name": "ProgressDisplay1", "left": 0, "top": 600,
  "width": 4845, "height": 2835, "properties": []}]}
JSON
    echo "   user demo, password $FERROW_PASSWORD; remote file sample.bin"
    "$formhost" "$work/demo-form.json" || true
fi

stop_servers
server_pid=
echo
echo "== done. The server is stopped. The programs are $ferrow and $formhost."
if [ "$keep" = 1 ]; then
    echo "   server root:   $root"
    echo "   client folder: $work/client"
fi
