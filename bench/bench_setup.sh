# SPDX-License-Identifier: Apache-2.0
# The set-up of ftp_bench.sh, sourced by it (not run alone): the files on
# tmpfs, the account vsftpd logs in, and vsftpd itself (its configuration and
# start_server), started once for the plain rows. Uses the main script's
# variables and helpers; sets work, secret, the files' sums and names,
# password and server_port.

# --- files on tmpfs -----------------------------------------------------------

work=$(mktemp -d /dev/shm/ferrow-bench.XXXXXX)
chmod 0711 "$work"
secret=$work/secret # credentials and client scripts: root only
mkdir -m 0700 "$secret"
mkdir -m 0755 "$work/home" "$work/empty" "$work/root" "$work/root/many" "$work/local" "$work/out"

size_bytes=$((size_mb * 1024 * 1024))
small_bytes=$((file_kb * 1024))
note "creating a ${size_mb} MiB file and $nfiles files of $file_kb KiB on tmpfs"
head -c "$size_bytes" /dev/urandom >"$work/local/src.bin"
big_sum=$(b2sum <"$work/local/src.bin" | cut -d' ' -f1)
# The server serves the same inode the uploads read.
ln "$work/local/src.bin" "$work/root/big.bin"
head -c $((small_bytes * nfiles)) /dev/urandom >"$work/local/small.all"
(cd "$work/root/many" && split -b "$small_bytes" -a 5 -d --additional-suffix=.dat "$work/local/small.all" f)
rm -f "$work/local/small.all"
small_names=()
while IFS= read -r n; do small_names+=("$n"); done < <(cd "$work/root/many" && ls)
[ "${#small_names[@]}" -eq "$nfiles" ] || die "made ${#small_names[@]} small files instead of $nfiles"
(cd "$work/root/many" && b2sum -- "${small_names[@]}") >"$work/local/small.b2"

# --- the account vsftpd logs in -----------------------------------------------

password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
if getent passwd "$bench_user" >/dev/null; then
  getent passwd "$bench_user" | grep -q ":$bench_gecos:" ||
    die "a local account '$bench_user' exists that this benchmark did not make; remove or rename it"
  usermod --home "$work/home" "$bench_user"
else
  # No login shell: our own PAM service lets the account into FTP only.
  useradd --system --user-group --no-create-home --home-dir "$work/home" \
    --shell /usr/sbin/nologin --comment "$bench_gecos" "$bench_user"
fi
created_user=1
echo "$bench_user:$password" | chpasswd
printf '%s\n' "# ferrow benchmark FTP logins (removed when the benchmark ends)" \
  "auth     required pam_unix.so nodelay" \
  "account  required pam_unix.so" \
  "session  required pam_permit.so" >"/etc/pam.d/$pam_service"
created_pam=1
chown -R "$bench_user:$bench_user" "$work/root"

# --- vsftpd in the foreground ----------------------------------------------------

# vsftpd_conf KIND PORT ADDRESS: the configuration of one server. plain and
# tls listen on loopback; lab listens on the lab's server address (passive
# only there: the lab's router drops connections from the server side).
vsftpd_conf() {
  local kind=$1 port=$2 address=$3
  cat <<CONF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$work/root
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$work/empty
port_enable=YES
connect_from_port_20=NO
pasv_enable=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pam_service_name=$pam_service
userlist_enable=NO
tcp_wrappers=NO
xferlog_enable=NO
syslog_enable=NO
dirmessage_enable=NO
delay_failed_login=0
max_per_ip=0
max_clients=0
ftpd_banner=vsftpd ready.
CONF
  # The segmented row's server: each connection at most 16 MB/s.
  [ "$kind" = limited ] && echo "local_max_rate=16000000"
  if [ "$kind" = tls ]; then
    # require_ssl_reuse stays at its default (YES).
    cat <<CONF
ssl_enable=YES
rsa_cert_file=$secret/server.pem
rsa_private_key_file=$secret/server.key
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_sslv2=NO
ssl_sslv3=NO
ssl_tlsv1=YES
ssl_ciphers=HIGH
CONF
  fi
}

# greeting HOST PORT [NETNS]: the server's first line, empty when none.
greeting() {
  local cmd=(bash -c 'exec 3<>"/dev/tcp/$0/$1" || exit 1; read -r -t 5 line <&3; echo "$line"' "$1" "$2")
  [ -n "${3:-}" ] && cmd=(ip netns exec "$3" "${cmd[@]}")
  "${cmd[@]}" 2>/dev/null || true
}

# start_server KIND [NETNS]: starts vsftpd and sets server_port.
start_server() {
  local kind=$1 ns=${2:-} port line pid address=127.0.0.1 conf log
  [ -n "$ns" ] && address=$lab_server
  conf=$secret/vsftpd.$kind.conf
  log=$secret/vsftpd.$kind.log
  for _ in 1 2 3 4 5; do
    if [ -n "$ns" ]; then port=21; else port=$("$copier" free-port); fi
    vsftpd_conf "$kind" "$port" "$address" >"$conf"
    if [ -n "$ns" ]; then
      ip netns exec "$ns" /usr/sbin/vsftpd "$conf" </dev/null >"$log" 2>&1 &
    else
      /usr/sbin/vsftpd "$conf" </dev/null >"$log" 2>&1 &
    fi
    pid=$!
    server_pids+=("$pid")
    for _ in $(seq 100); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if [ -n "$ns" ]; then
        line=$(greeting "$address" "$port" "$lab_c")
      else
        line=$(greeting "$address" "$port")
      fi
      if [ -n "$line" ]; then
        [[ $line == 220* ]] || die "vsftpd ($kind) on port $port greets with '${line%$'\r'}'"
        server_port=$port
        return 0
      fi
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && die "vsftpd ($kind) does not greet on port $port"
    wait "$pid" 2>/dev/null || true
    # Someone else took the port between the probe and vsftpd's bind.
    [ -z "$ns" ] && grep -qi bind "$log" && continue
    die "vsftpd ($kind) stopped at start: $(tail -c 400 "$log")"
  done
  die "found no free loopback port for vsftpd"
}
server_port=""
start_server plain
