#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Measures ferrow against curl and lftp (all three in the same mode, passive
# by default, BENCH_MODE=active for active) on a
# private vsftpd over loopback, with every file on tmpfs, and prints wall time,
# CPU time and peak RSS of each client with the ferrow/curl and ferrow/lftp
# ratios. Every downloaded and uploaded file is checked (size and BLAKE2
# checksum) so that a client that is fast but wrong never wins.
#
# usage: bench/ftp_bench.sh [BUILD_DIR]
#   BUILD_DIR holds bin/ferrow (and bin/loopback_copy, bin/pump_idle and
#   bin/netlab_hold, built there when missing).
#
# Environment (defaults give the full run):
#   BENCH_SIZE_MB=1024   size of the big file, MiB
#   BENCH_RUNS=5         measured runs per row (the median is printed)
#   BENCH_FILES=1000     number of small files
#   BENCH_FILE_KB=4      size of each small file, KiB
#   BENCH_WARMUP=1       1: one unrecorded round per row first
#   BENCH_ROWS="version get_4k download upload many many_j4 tls_download tls_upload lab_j4
#               tree_down tree_up tree_down_j1 tree_up_j1 tree_lab_down tree_lab_up
#               tree_lab_down_j1 tree_lab_up_j1 segmented cp"
#                        the rows to measure
#   BENCH_VERSION_CALLS=50  calls of --version in each run of the version row
#   BENCH_GET4K_CALLS=20    one-file gets of 4 KiB in each run of get_4k
#   BENCH_SEG_MB=256     the file of the segmented row, MiB (from a second
#                        vsftpd that sends at most 16 MB/s per connection)
#   BENCH_BUDGET_S=780   after this many seconds from the start, rows stop
#                        adding runs (the run ends within 15 minutes)
#   BENCH_MODE=passive   data connections of the plain rows: passive or active
#   BENCH_LAB_FILES=200  files of the round-trip row
#   BENCH_LAB_KB=64      size of each of them, KiB
#   BENCH_LAB_RTT_MS=20  round trip of the lab link
#   BENCH_TREE_FILES=2000  files of the tree rows, in BENCH_TREE_DIRS folders
#   BENCH_TREE_DIRS=40
#   BENCH_LAB_TREE_FILES=100  files of the lab's tree rows (of BENCH_LAB_KB KiB),
#   BENCH_LAB_TREE_DIRS=10    in this many folders
#   BENCH_FERROW=PATH    ferrow binary to measure instead of BUILD_DIR/bin/ferrow
#   BENCH_RESULTS=PATH   where the raw figures of every run go
#                        (default BUILD_DIR/ftp_bench_runs.tsv)
# Quick try: BENCH_SIZE_MB=64 BENCH_RUNS=3 BENCH_FILES=100 bench/ftp_bench.sh build
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=$(realpath -m "${1:-$repo/build}")

size_mb=${BENCH_SIZE_MB:-1024}
runs=${BENCH_RUNS:-5}
nfiles=${BENCH_FILES:-1000}
file_kb=${BENCH_FILE_KB:-4}
warmup=${BENCH_WARMUP:-1}
ferrow=${BENCH_FERROW:-$build/bin/ferrow}
results=${BENCH_RESULTS:-$build/ftp_bench_runs.tsv}
copier=$build/bin/loopback_copy
clients=(ferrow curl lftp)

die() {
  echo "ftp_bench: $*" >&2
  exit 1
}
note() { echo "ftp_bench: $*" >&2; }

budget_s=${BENCH_BUDGET_S:-780}
plain_mode=${BENCH_MODE:-passive}
[ "$plain_mode" = passive ] || [ "$plain_mode" = active ] ||
  die "BENCH_MODE must be passive or active, not '$plain_mode'"
lab_files=${BENCH_LAB_FILES:-200}
lab_kb=${BENCH_LAB_KB:-64}
lab_rtt_ms=${BENCH_LAB_RTT_MS:-20}
tree_files=${BENCH_TREE_FILES:-2000}
tree_dirs=${BENCH_TREE_DIRS:-40}
version_calls=${BENCH_VERSION_CALLS:-50}
get4k_calls=${BENCH_GET4K_CALLS:-20}

# The rows and what ferrow must offer for them (none, version: --version,
# parallel: -j, tls: --tls and --cacert, lab: the network lab's holder). A new
# row is a line here, its client commands in client_command, its check in
# measure and its label in the table.
row_table=(
  "version|version"
  "get_4k|none"
  "download|none"
  "upload|none"
  "many|none"
  "many_j4|parallel"
  "tls_download|tls"
  "tls_upload|tls"
  "lab_j4|parallel lab"
  "tree_down|parallel tree"
  "tree_up|parallel tree"
  "tree_down_j1|tree"
  "tree_up_j1|tree"
  "tree_lab_down|parallel tree lab"
  "tree_lab_up|parallel tree lab"
  "tree_lab_down_j1|tree lab"
  "tree_lab_up_j1|tree lab"
  "segmented|segments"
  "cp|copy"
)
row_names=()
for entry in "${row_table[@]}"; do row_names+=("${entry%%|*}"); done
row_needs() {
  local entry
  for entry in "${row_table[@]}"; do
    [ "${entry%%|*}" = "$1" ] && echo "${entry#*|}"
  done
}

bench_user=ferrowbench
bench_gecos="ferrow benchmark"
pam_service="ferrow-bench-ftp"

for v in size_mb runs nfiles file_kb lab_files lab_kb lab_rtt_ms budget_s tree_files tree_dirs version_calls get4k_calls; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done

# --- what the benchmark needs -------------------------------------------------

if [ "$(id -u)" -ne 0 ]; then
  # vsftpd runs as root and logs in a local account that we create.
  command -v sudo >/dev/null || die "needs root (vsftpd and a local account); sudo is not there"
  exec sudo --preserve-env=BENCH_SIZE_MB,BENCH_RUNS,BENCH_FILES,BENCH_FILE_KB,BENCH_WARMUP,BENCH_ROWS,BENCH_FERROW,BENCH_RESULTS,BENCH_MODE,BENCH_BUDGET_S,BENCH_LAB_FILES,BENCH_LAB_KB,BENCH_LAB_RTT_MS,BENCH_TREE_FILES,BENCH_TREE_DIRS,BENCH_LAB_TREE_FILES,BENCH_LAB_TREE_DIRS,BENCH_SEG_MB,BENCH_VERSION_CALLS,BENCH_GET4K_CALLS \
    "$0" "$build"
fi

install_missing() {
  local missing=()
  command -v curl >/dev/null || missing+=(curl)
  command -v lftp >/dev/null || missing+=(lftp)
  command -v aria2c >/dev/null || missing+=(aria2)
  [ -x /usr/sbin/vsftpd ] || missing+=(vsftpd)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v b2sum >/dev/null || missing+=(coreutils)
  command -v openssl >/dev/null || missing+=(openssl)
  command -v ip >/dev/null || missing+=(iproute2)
  command -v nft >/dev/null || missing+=(nftables)
  command -v wirefilter >/dev/null || missing+=(vde2)
  command -v rclone >/dev/null || missing+=(rclone)
  command -v wget >/dev/null || missing+=(wget)
  [ ${#missing[@]} -eq 0 ] && return 0
  note "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
install_missing

# One benchmark at a time: runs would share the account and disturb each other.
exec 9>/run/lock/ferrow-bench.lock
flock -n 9 || die "another ftp_bench.sh is running"

[ -x "$ferrow" ] || die "no ferrow at $ferrow; build it: cmake --build $build --target ferrow-cli"

read -r -a rows <<<"${BENCH_ROWS:-${row_names[*]}}"
for row in "${rows[@]}"; do
  [[ " ${row_names[*]} " == *" $row "* ]] || die "unknown row '$row' in BENCH_ROWS (rows: ${row_names[*]})"
done
# built TOOL: true when BUILD_DIR/bin/TOOL is there, built first when missing.
built() {
  [ -x "$build/bin/$1" ] && return 0
  [ -f "$build/CMakeCache.txt" ] && cmake --build "$build" --target "$1" >/dev/null && [ -x "$build/bin/$1" ]
}
# Rows whose feature this ferrow lacks are left out with the reason; other
# branches add -j and TLS, so the same script serves every binary.
ferrow_help=$("$ferrow" --help 2>&1 || true)
declare -A na_why=()
for row in "${rows[@]}"; do
  for need in $(row_needs "$row"); do
    case $need in
    parallel)
      grep -qE -- '(^|[[:space:],])(-j|--parallel)([[:space:],=]|$)' <<<"$ferrow_help" ||
        na_why[$row]="this ferrow has no -j/--parallel (ferrow --help)" ;;
    tls)
      { grep -q -- '--tls' <<<"$ferrow_help" && grep -q -- '--cacert' <<<"$ferrow_help"; } ||
        na_why[$row]="this ferrow has no --tls/--cacert (ferrow --help)" ;;
    lab)
      built netlab_hold || na_why[$row]="cannot build netlab_hold in $build" ;;
    tree)
      grep -qE -- '(^|[[:space:],])(-r|--recursive)([[:space:],=]|$)' <<<"$ferrow_help" ||
        na_why[$row]="this ferrow has no -r/--recursive (ferrow --help)" ;;
    version)
      grep -q -- '--version' <<<"$ferrow_help" ||
        na_why[$row]="this ferrow has no --version (ferrow --help)" ;;
    segments)
      grep -q -- '--segments' <<<"$ferrow_help" ||
        na_why[$row]="this ferrow has no --segments (ferrow --help)" ;;
    copy)
      grep -q -- '--fxp' <<<"$ferrow_help" ||
        na_why[$row]="this ferrow has no cp --fxp (ferrow --help)" ;;
    esac
    if [ -n "${na_why[$row]:-}" ]; then break; fi
  done
done
wanted() { [[ " ${rows[*]} " == *" $1 "* ]] && [ -z "${na_why[$1]:-}" ]; }
built loopback_copy || die "cannot build loopback_copy in $build (run cmake first)"
built pump_idle || note "cannot build pump_idle; its row is left out"
[ -d /dev/shm ] || die "/dev/shm (tmpfs) is not there"
avail_mb=$(($(df -Pk /dev/shm | awk 'NR==2 {print $4}') / 1024))
seg_mb=${BENCH_SEG_MB:-256}
[[ $seg_mb =~ ^[1-9][0-9]*$ ]] || die "BENCH_SEG_MB must be a positive whole number, not '$seg_mb'"
need_mb=$((size_mb * 3 + nfiles * file_kb * 3 / 1024 + 64))
wanted segmented && need_mb=$((need_mb + seg_mb * 2))
wanted cp && need_mb=$((need_mb + size_mb * 2))
[ "$avail_mb" -ge "$need_mb" ] || die "/dev/shm has $avail_mb MiB free; this run needs about $need_mb MiB"

# --- clean-up, also on Ctrl-C -------------------------------------------------

work=""
server_pids=()
lab_pids=()
lab_hold_pid=""
client_pid=""
created_user=0
created_pam=0

descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

stop_pid() {
  local pids
  pids="$(descendants "$1") $1"
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do stop_pid "$pid"; done
  server_pids=()
}

# Ends the lab's processes; netlab_hold then removes its namespaces (which
# ends anything still inside them).
lab_down() {
  local pid
  for pid in "${lab_pids[@]}"; do stop_pid "$pid"; done
  lab_pids=()
  [ -n "$lab_hold_pid" ] || return 0
  kill -TERM "$lab_hold_pid" 2>/dev/null || true
  wait "$lab_hold_pid" 2>/dev/null || true
  lab_hold_pid=""
}

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$client_pid" ]; then
    # shellcheck disable=SC2046
    kill $(descendants "$client_pid") "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  stop_servers
  lab_down
  [ -n "$work" ] && rm -rf -- "$work"
  if [ "$created_user" -eq 1 ] && getent passwd "$bench_user" | grep -q ":$bench_gecos:"; then
    userdel "$bench_user" 2>/dev/null || true
    if getent group "$bench_user" >/dev/null; then groupdel "$bench_user" 2>/dev/null || true; fi
  fi
  [ "$created_pam" -eq 1 ] && rm -f "/etc/pam.d/$pam_service"
  return 0
}
trap cleanup EXIT
trap 'echo; note interrupted; exit 130' INT
trap 'exit 143' TERM

# The files on tmpfs, the account and the plain rows' vsftpd.
source "$here/bench_setup.sh"
base_url="ftp://127.0.0.1:$server_port"
user_url="ftp://$bench_user@127.0.0.1:$server_port"
# curl and lftp take the password from root-only files, never the command line.
printf 'machine 127.0.0.1 login %s password %s\n' "$bench_user" "$password" >"$secret/netrc"
# lftp_head [HOST PORT MODE]: MODE plain (BENCH_MODE), tls (passive, TLS
# required, the bench's certificate) or lab (passive).
lftp_head() {
  local host=${1:-127.0.0.1} port=${2:-$server_port} mode=${3:-plain}
  echo "set cmd:fail-exit yes"
  if [ "$mode" = plain ] && [ "$plain_mode" = active ]; then
    echo "set ftp:passive-mode off"
  else
    echo "set ftp:passive-mode on"
  fi
  if [ "$mode" = tls ]; then
    printf '%s\n' "set ftp:ssl-force yes" "set ftp:ssl-protect-data yes" "set ftp:ssl-protect-list yes" \
      "set ssl:ca-file $secret/ca.pem" "set ssl:verify-certificate yes"
  else
    echo "set ftp:ssl-allow no"
  fi
  cat <<LFTP
set net:max-retries 1
set net:timeout 30
set xfer:clobber on
set mirror:parallel-directories no
open -u $bench_user,$password -p $port $host
LFTP
}

# The plain rows' mode, for every client alike.
curl_mode=()
ferrow_mode=()
if [ "$plain_mode" = active ]; then
  curl_mode=(-P 127.0.0.1)
  ferrow_mode=(--active)
fi
login_check=$(curl -s -S --netrc-file "$secret/netrc" --list-only "$base_url/" 2>&1) ||
  die "cannot log in to vsftpd as $bench_user: $login_check $(tail -c 300 "$secret/vsftpd.plain.log")"

# --- one measured run -----------------------------------------------------------

small_urls_user=()
small_urls=()
for n in "${small_names[@]}"; do
  small_urls_user+=("$user_url/many/$n")
  small_urls+=("$base_url/many/$n")
done
lftp_head >"$secret/lftp.download"
echo "get big.bin -o $work/out/big.bin" >>"$secret/lftp.download"
lftp_head >"$secret/lftp.upload"
echo "put $work/local/src.bin -o up_lftp.bin" >>"$secret/lftp.upload"
lftp_head >"$secret/lftp.many"
{
  echo "cd many"
  printf 'get -O %s' "$work/out/many"
  printf ' %s' "${small_names[@]}"
  echo
} >>"$secret/lftp.many"

lftp_head >"$secret/lftp.many_j4"
echo "mirror -P 4 many $work/out/many" >>"$secret/lftp.many_j4"

# --- TLS: a certificate authority and a server certificate for 127.0.0.1 ------

tls_port=""
tls_cipher_ferrow="-"
tls_cipher_curl="-"
if wanted tls_download || wanted tls_upload; then
  printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" >"$secret/server.ext"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  if openssl req -x509 "${ec[@]}" -keyout "$secret/ca.key" -out "$secret/ca.pem" -days 2 \
    -subj "/O=Ferrow Bench/CN=Ferrow Bench CA" >/dev/null 2>&1 &&
    openssl req -new "${ec[@]}" -keyout "$secret/server.key" -out "$secret/server.csr" \
      -subj "/O=Ferrow Bench/CN=127.0.0.1" >/dev/null 2>&1 &&
    openssl x509 -req -in "$secret/server.csr" -CA "$secret/ca.pem" -CAkey "$secret/ca.key" \
      -set_serial "$RANDOM$RANDOM" -days 2 -extfile "$secret/server.ext" -out "$secret/server.pem" >/dev/null 2>&1; then
    start_server tls
    tls_port=$server_port
    server_port=$(sed -n 's/^listen_port=//p' "$secret/vsftpd.plain.conf")
    tls_url="ftp://127.0.0.1:$tls_port"
    tls_user_url="ftp://$bench_user@127.0.0.1:$tls_port"
    # The negotiated cipher of each client, from its own account of the session.
    tls_cipher_curl=$(curl -v -s --ssl-reqd --cacert "$secret/ca.pem" --netrc-file "$secret/netrc" \
      --list-only "$tls_url/" 2>&1 >/dev/null | sed -n 's/.*SSL connection using //p' | head -n 1 | tr -d '\r')
    tls_cipher_ferrow=$(FERROW_PASSWORD=$password "$ferrow" --verbose --tls --cacert "$secret/ca.pem" \
      ls "$tls_user_url/" 2>&1 >/dev/null | grep -i -m 1 -E 'cipher|TLS ?1\.[0-9]' | tr -d '\r' || true)
    lftp_head 127.0.0.1 "$tls_port" tls >"$secret/lftp.tls_download"
    echo "get big.bin -o $work/out/big.bin" >>"$secret/lftp.tls_download"
    lftp_head 127.0.0.1 "$tls_port" tls >"$secret/lftp.tls_upload"
    echo "put $work/local/src.bin -o up_lftp.bin" >>"$secret/lftp.tls_upload"
  else
    na_why[tls_download]="openssl could not make the certificates"
    na_why[tls_upload]=${na_why[tls_download]}
  fi
fi

# --- the network lab: client, router and server namespaces -------------------
#
# netlab_hold makes the tests' network lab (lab/netlab.h), its client link
# delayed to BENCH_LAB_RTT_MS, and holds it while the row runs; vsftpd runs
# in the server namespace and every client in the client namespace (passive:
# the router drops connections from the server side).

lab_rtt="-"
lab_c=""
lab_server=""
lab_why=""
lab_up() {
  local tag ns address rest out
  coproc LAB_HOLD { exec "$build/bin/netlab_hold" --round-trip-ms "$lab_rtt_ms" 2>"$secret/netlab_hold.log"; }
  lab_hold_pid=$LAB_HOLD_PID
  out=${LAB_HOLD[0]}
  # Its four lines: client, router and server (namespace, address), round trip.
  for _ in 1 2 3 4; do
    if ! read -r -t 120 tag ns address rest <&"$out"; then
      lab_why=$(tr '\n' ' ' <"$secret/netlab_hold.log" | tail -c 300)
      return 1
    fi
    case $tag in
    client) lab_c=$ns ;;
    server) lab_server=$address && lab_s=$ns ;;
    round-trip-ms) lab_rtt=$ns ;;
    esac
  done
  lab_urls=()
  lab_urls_user=()
  if [ -d "$work/root/lab" ]; then
    while IFS= read -r n; do
      lab_urls+=("ftp://$lab_server/lab/$n")
      lab_urls_user+=("ftp://$bench_user@$lab_server/lab/$n")
    done < <(cd "$work/root/lab" && ls)
  fi
  grep -q "^machine $lab_server " "$secret/netrc" ||
    printf 'machine %s login %s password %s\n' "$lab_server" "$bench_user" "$password" >>"$secret/netrc"
  lftp_head "$lab_server" 21 lab >"$secret/lftp.lab_j4"
  echo "mirror -P 4 lab $work/out/many" >>"$secret/lftp.lab_j4"
  lab_tree_ready
  start_server lab "$lab_s"
  # It goes with the lab.
  lab_pids+=("${server_pids[-1]}")
  unset 'server_pids[-1]'
}
if wanted lab_j4; then
  mkdir -m 0755 "$work/root/lab"
  head -c $((lab_kb * 1024 * lab_files)) /dev/urandom >"$work/local/lab.all"
  (cd "$work/root/lab" && split -b $((lab_kb * 1024)) -a 5 -d --additional-suffix=.dat "$work/local/lab.all" g)
  rm -f "$work/local/lab.all"
  (cd "$work/root/lab" && b2sum -- *) >"$work/local/lab.b2"
  chown -R "$bench_user:$bench_user" "$work/root/lab"
fi

# The clients a row measures: the tree rows set ferrow against the mirroring
# tools (lftp mirror, rclone copy), the others against curl and lftp.
row_clients() {
  case $1 in
  tree_*) tree_clients "$1" ;;
  *) echo "ferrow curl lftp" ;;
  esac
}

# What both tables' awk programs share: the median of a blank-separated
# list, and a cell of a client's medians (FAILn when it failed n runs).
awk_shared='
function cell(row, client, arr, fmt,    key) {
  key = row SUBSEP client
  if (key in fails) return sprintf("%9s", "FAIL" fails[key])
  if (!(key in arr)) return sprintf("%9s", "-")
  return sprintf(fmt, pick(arr[key]))
}
# The median of the runs, or with worst set the worst (largest) of them.
function pick(list) { return worst ? maxof(list) : median(list) }
function maxof(list,    n, a, i, m) {
  n = split(list, a, " ")
  if (n == 0) return ""
  m = a[1]
  for (i = 2; i <= n; i++) if (a[i] + 0 > m + 0) m = a[i]
  return m
}
function median(list,    n, a, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
'

# The tree rows: their set-up, commands, checks and table.
source "$here/rows_tree.sh"
# The start-up rows: their file, commands, checks and table.
source "$here/rows_startup.sh"
# Runs CLIENT's command for ROW; sets its outcome.
client_command() {
  local client=$1 row=$2
  case "$client:$row" in
  *:tree_*) tree_command "$client" "$row" ;;
  *:version | *:get_4k) startup_command "$client" "$row" ;;
  ferrow:many_j4) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet -j 4 get "${small_urls_user[@]}" -o "$work/out/many") ;;
  curl:many_j4) cmd=(curl -s -S "${curl_mode[@]}" --netrc-file "$secret/netrc" --parallel --parallel-max 4 --remote-name-all --output-dir "$work/out/many" "${small_urls[@]}") ;;
  ferrow:tls_download) cmd=("$ferrow" --quiet --tls --cacert "$secret/ca.pem" get "$tls_user_url/big.bin" -o "$work/out/big.bin") ;;
  ferrow:tls_upload) cmd=("$ferrow" --quiet --tls --cacert "$secret/ca.pem" put "$work/local/src.bin" "$tls_user_url/up_ferrow.bin") ;;
  curl:tls_download) cmd=(curl -s -S --ssl-reqd --cacert "$secret/ca.pem" --netrc-file "$secret/netrc" -o "$work/out/big.bin" "$tls_url/big.bin") ;;
  curl:tls_upload) cmd=(curl -s -S --ssl-reqd --cacert "$secret/ca.pem" --netrc-file "$secret/netrc" -T "$work/local/src.bin" "$tls_url/up_curl.bin") ;;
  ferrow:lab_j4) cmd=(ip netns exec "$lab_c" "$ferrow" --quiet -j 4 get "${lab_urls_user[@]}" -o "$work/out/many") ;;
  curl:lab_j4) cmd=(ip netns exec "$lab_c" curl -s -S --netrc-file "$secret/netrc" --parallel --parallel-max 4 --remote-name-all --output-dir "$work/out/many" "${lab_urls[@]}") ;;
  lftp:lab_j4) cmd=(ip netns exec "$lab_c" lftp -f "$secret/lftp.$row") ;;
  ferrow:download) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet get "$user_url/big.bin" -o "$work/out/big.bin") ;;
  ferrow:upload) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet put "$work/local/src.bin" "$user_url/up_ferrow.bin") ;;
  ferrow:many) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet get "${small_urls_user[@]}" -o "$work/out/many") ;;
  curl:download) cmd=(curl -s -S "${curl_mode[@]}" --netrc-file "$secret/netrc" -o "$work/out/big.bin" "$base_url/big.bin") ;;
  curl:upload) cmd=(curl -s -S "${curl_mode[@]}" --netrc-file "$secret/netrc" -T "$work/local/src.bin" "$base_url/up_curl.bin") ;;
  curl:many) cmd=(curl -s -S "${curl_mode[@]}" --netrc-file "$secret/netrc" --remote-name-all --output-dir "$work/out/many" "${small_urls[@]}") ;;
  lftp:*) cmd=(lftp -f "$secret/lftp.$row") ;;
  esac
}

check_big() { # FILE -> empty when exact, else why not
  local f=$1 got
  [ -f "$f" ] || {
    echo "no file"
    return
  }
  got=$(stat -c %s "$f")
  [ "$got" -eq "$size_bytes" ] || {
    echo "size $got, not $size_bytes"
    return
  }
  [ "$(b2sum <"$f" | cut -d' ' -f1)" = "$big_sum" ] || echo "checksum differs"
}

check_many() { # DIR [COUNT BYTES SUMS]
  local d=$1 want=${2:-$nfiles} bytes=${3:-$small_bytes} sums=${4:-$work/local/small.b2} count bad
  count=$(find "$d" -type f | wc -l)
  [ "$count" -eq "$want" ] || {
    echo "$count files, not $want"
    return
  }
  bad=$(find "$d" -type f ! -size "${bytes}c" | wc -l)
  [ "$bad" -eq 0 ] || {
    echo "$bad files of the wrong size"
    return
  }
  (cd "$d" && b2sum --quiet --status -c "$sums") || echo "checksums differ"
}

# The password goes to ferrow in its environment, never on a command line.
run_timed() {
  /usr/bin/time -f '%U %S %M' -o "$work/time.out" -- "${cmd[@]}" </dev/null >"$work/client.out" 2>&1
}

# run_client CLIENT: runs cmd, timed; sets the caller's t0 t1 rc user sys rss.
run_client() {
  t0=$EPOCHREALTIME
  rc=0
  # In the background so that a signal reaches the trap at once, not after
  # the client is done.
  if [[ $1 == ferrow* ]]; then
    FERROW_PASSWORD=$password run_timed &
  else
    run_timed &
  fi
  client_pid=$!
  wait "$client_pid" || rc=$?
  client_pid=""
  t1=$EPOCHREALTIME
  read -r user sys rss < <(tail -n 1 "$work/time.out")
}

# measure ROW CLIENT RUN -> appends one line to the results
measure() {
  local row=$1 client=$2 run=$3 t0 t1 rc why target user sys rss
  rm -rf -- "$work/out"/* "$work/root"/up_*.bin
  mkdir -p "$work/out/many"
  local cmd=()
  client_command "$client" "$row"
  run_client "$client"
  case $row in
  download | tls_download) target=$work/out/big.bin ;;
  upload | tls_upload) target=$work/root/up_$client.bin ;;
  esac
  if [ "$rc" -ne 0 ]; then
    why="exit $rc: $(tr '\n' ' ' <"$work/client.out" | tail -c 200)"
  elif [ "$row" = version ] || [ "$row" = get_4k ]; then
    why=$(check_startup "$row" "$client")
  elif [[ $row == tree_* ]]; then
    why=$(check_tree_row "$row" "$client")
  elif [ "$row" = many ] || [ "$row" = many_j4 ]; then
    why=$(check_many "$work/out/many")
  elif [ "$row" = lab_j4 ]; then
    why=$(check_many "$work/out/many" "$lab_files" $((lab_kb * 1024)) "$work/local/lab.b2")
  else
    why=$(check_big "$target")
  fi
  local status=ok
  if [ -n "$why" ]; then
    status=FAIL
    note "$client, $row, run $run: $why"
  fi
  printf '%s\t%s\t%s\t%s\t%.6f\t%.2f\t%s\t%s\n' "$row" "$client" "$run" "$status" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" "$rss" "${why//$'\t'/ }" >>"$results"
}

# --- the runs -------------------------------------------------------------------

mkdir -p "$(dirname "$results")"
printf 'row\tclient\trun\tstatus\twall_s\tcpu_s\tpeak_rss_kib\twhy\n' >"$results"

note "loopback TCP copy of ${size_mb} MiB (physical limit)"
for r in $(seq "$runs"); do
  read -r _ secs _ < <("$copier" "$work/local/src.bin" "$work/out/copy.bin")
  why=$(check_big "$work/out/copy.bin")
  [ -z "$why" ] || die "the loopback copy itself is wrong: $why"
  printf 'copy\tloopback\t%s\tok\t%s\t0\t0\t\n' "$r" "$secs" >>"$results"
  rm -f "$work/out/copy.bin"
done

bench_start=$SECONDS
short_rows=()
for row in "${rows[@]}"; do
  if [ -n "${na_why[$row]:-}" ]; then
    note "$row: n/a: ${na_why[$row]}"
    printf '%s\tferrow\t0\tNA\t0\t0\t0\t%s\n' "$row" "${na_why[$row]}" >>"$results"
    continue
  fi
  # The segmented row has clients of its own (segmented_row below).
  [ "$row" = segmented ] && continue
  [ "$row" = cp ] && continue
  # The lab lives only for its row: its link processes take CPU.
  if [[ $row == lab_j4 || $row == tree_lab_* ]] && ! lab_up; then
    lab_down
    na_why[$row]="the network lab could not be made: ${lab_why:-netlab_hold ended}"
    note "$row: n/a: ${na_why[$row]}"
    printf '%s\tferrow\t0\tNA\t0\t0\t0\t%s\n' "$row" "${na_why[$row]}" >>"$results"
    continue
  fi
  read -r -a clients <<<"$(row_clients "$row")"
  note "$row: $runs runs of ${clients[*]} (order rotated each run)"
  first=1
  [ "$warmup" = 1 ] && first=0
  for r in $(seq "$first" "$runs"); do
    # The whole benchmark must end in time on a small machine: a row stops
    # early (with a note) once the budget is spent, and the table says so.
    if [ "$r" -gt 1 ] && [ "$SECONDS" -ge "$budget_s" ]; then
      note "$row: stopped after $((r - 1)) runs: the time budget of ${budget_s} s is spent"
      short_rows+=("$row:$((r - 1))")
      break
    fi
    order=()
    for i in "${!clients[@]}"; do order+=("${clients[$(((i + r) % ${#clients[@]}))]}"); done
    for c in "${order[@]}"; do
      if [ "$r" -eq 0 ]; then
        # Warm-up: page cache, binaries and the server's first fork; not recorded.
        saved=$results
        results=/dev/null
        measure "$row" "$c" 0
        results=$saved
      else
        measure "$row" "$c" "$r"
      fi
    done
  done
  if [[ $row == lab_j4 || $row == tree_lab_* ]]; then lab_down; fi
done

# The segmented and cp rows' tables, each from its own results file.
# The middle of the numbers on standard input (the mean of the two middle
# ones for an even count); empty for none.
middle() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
# side_column RESULTS CLIENT FIELD: that field (5 wall, 6 CPU, 7 RSS) of its good runs.
side_column() { awk -F'\t' -v c="$2" -v f="$3" 'NR > 1 && $2 == c && $4 == "ok" { print $f }' "$1"; }
# side_ratios RESULTS A B: A's wall over B's, run by run.
side_ratios() {
  awk -F'\t' -v a="$2" -v b="$3" 'NR > 1 && $4 == "ok" { w[$2, $3] = $5; r[$3] = 1 }
    END { for (k in r) if (((a, k) in w) && ((b, k) in w) && w[b, k] > 0) print w[a, k] / w[b, k] }' "$1"
}
# side_line RESULTS WIDTH CLIENT LABEL: the client's line of the table, its
# medians, or FAIL (and status 1) when any of its runs failed.
side_line() {
  if awk -F'\t' -v c="$3" 'NR > 1 && $2 == c && $4 != "ok" { found = 1 } END { exit !found }' "$1"; then
    printf '  %-*s %9s\n' "$2" "$4" FAIL
    return 1
  fi
  printf '  %-*s %9.3f %9.2f %9.1f\n' "$2" "$4" "$(side_column "$1" "$3" 5 | middle)" \
    "$(side_column "$1" "$3" 6 | middle)" "$(side_column "$1" "$3" 7 | middle | awk '{ print $1 / 1024 }')"
}
# The segmented row: its server, runs and table.
source "$here/rows_segmented.sh"
if wanted segmented; then segmented_row; fi
# The copy row: a second server, its runs and table.
source "$here/rows_copy.sh"
if wanted cp; then copy_row; fi

stop_servers
lab_down

# --- the table ----------------------------------------------------------------

echo
quota=$(cat /sys/fs/cgroup/cpu.max 2>/dev/null || echo max)
[ "${quota%% *}" = max ] && quota="none" || quota=$(awk -v q="$quota" 'BEGIN {split(q, a, " "); printf "%.1f cores", a[1] / a[2]}')
echo "ferrow vs curl and lftp, all in $plain_mode mode on the plain rows, vsftpd $(/usr/sbin/vsftpd -v 0>&1 | sed 's/.*version //') on 127.0.0.1, files on tmpfs"
echo "TLS rows: explicit TLS, passive, every client; ferrow --tls --cacert, curl --ssl-reqd --cacert, lftp ftp:ssl-force"
echo "  cipher: ferrow: ${tls_cipher_ferrow:--}; curl: ${tls_cipher_curl:--}"
echo "lab row: through the network lab link, measured round trip ${lab_rtt} ms (aim ${lab_rtt_ms} ms), passive, -j 4 / --parallel-max 4 / mirror -P 4"
echo "machine: $(nproc) cores online (cgroup CPU quota: $quota); $runs measured runs per row (after ${warmup} warm-up round), median printed;"
echo "each run measures the three clients back to back in rotated order; the measured runs took $((SECONDS - bench_start)) s, the whole run $SECONDS s;"
[ ${#short_rows[@]} -eq 0 ] || echo "rows with fewer runs (time budget of ${budget_s} s): ${short_rows[*]}"
echo "ratios are medians of the per-run ratios (below 1: ferrow is faster or leaner); CPU = user + sys of the client;"
echo "under each row, \"worst run\": the largest figure and per-run ratio of its runs, column by column"
awk -F'\t' -v rows="${row_names[*]}" -v size_mb="$size_mb" -v nfiles="$nfiles" -v file_kb="$file_kb" -v lab_files="$lab_files" -v lab_kb="$lab_kb" "$awk_shared"'
NR == 1 { next }
$4 == "NA" { na[$1] = $8; next }
{
  key = $1 SUBSEP $2
  if ($4 != "ok") { fails[key]++; next }
  wall[key] = wall[key] " " $5; cpu[key] = cpu[key] " " $6; rss[key] = rss[key] " " $7
  w[$1, $2, $3] = $5; c[$1, $2, $3] = $6; runs[$1, $3] = 1
}
function ratios(row, a, b, arr,    k, parts, lw) {
  lw = ""
  for (k in runs) {
    split(k, parts, SUBSEP)
    if (parts[1] != row) continue
    if (((row, a, parts[2]) in arr) && ((row, b, parts[2]) in arr) && arr[row, b, parts[2]] > 0)
      lw = lw " " arr[row, a, parts[2]] / arr[row, b, parts[2]]
  }
  return lw
}
function ratio(row, other, arr,    m) {
  if (((row SUBSEP "ferrow") in fails) || ((row SUBSEP other) in fails)) return sprintf("%7s", "-")
  m = pick(ratios(row, "ferrow", other, arr))
  return m == "" ? sprintf("%7s", "-") : sprintf("%7.2f", m)
}
function rsscell(row, client,    key) {
  key = row SUBSEP client
  if (key in fails) return sprintf("%7s", "FAIL")
  if (!(key in rss)) return sprintf("%7s", "-")
  return sprintf("%7.1f", pick(rss[key]) / 1024)
}
function rate(row, client,    key) {
  key = row SUBSEP client
  if ((key in fails) || !(key in wall)) return sprintf("%9s", "-")
  return sprintf("%9.0f", size_mb * 1.048576 / median(wall[key]))
}
END {
  name["download"] = sprintf("download %d MiB", size_mb)
  name["upload"] = sprintf("upload %d MiB", size_mb)
  name["many"] = sprintf("%d files of %d KiB", nfiles, file_kb)
  name["many_j4"] = sprintf("%d x %d KiB, -j 4", nfiles, file_kb)
  name["tls_download"] = sprintf("TLS download %d MiB", size_mb)
  name["tls_upload"] = sprintf("TLS upload %d MiB", size_mb)
  name["lab_j4"] = sprintf("lab %d x %d KiB -j 4", lab_files, lab_kb)
  name["segmented"] = "segmented"
  name["cp"] = "cp"
  copy = median(wall["copy" SUBSEP "loopback"])
  printf "\nphysical limit: loopback TCP copy of %d MiB in %.3f s = %.0f MB/s\n\n", size_mb, copy, size_mb * 1.048576 / copy
  printf "%-20s | %-29s | %-15s | %-29s | %-15s | %s\n", "", "       wall time (s)", "   wall ratio", "     CPU user+sys (s)", "   CPU ratio", "   peak RSS (MiB)"
  printf "%-20s | %9s %9s %9s | %7s %7s | %9s %9s %9s | %7s %7s | %7s %7s %7s\n", "row", "ferrow", "curl", "lftp", "f/curl", "f/lftp", "ferrow", "curl", "lftp", "f/curl", "f/lftp", "ferrow", "curl", "lftp"
  n = split(rows, order, " ")
  for (i = 1; i <= n; i++) {
    r = order[i]
    # The tree and start-up rows have tables of their own.
    if (r ~ /^tree_/ || r == "version" || r == "get_4k") continue
    if (r in na) { printf "%-20s | n/a: %s\n", name[r], na[r]; continue }
    if (!((r SUBSEP "ferrow") in wall) && !((r SUBSEP "ferrow") in fails)) continue
    # The median line, and beside it the worst run of each column.
    for (worst = 0; worst <= 1; worst++)
      printf "%-20s | %s %s %s | %s %s | %s %s %s | %s %s | %s %s %s\n", worst ? "  worst run" : name[r],
        cell(r, "ferrow", wall, "%9.3f"), cell(r, "curl", wall, "%9.3f"), cell(r, "lftp", wall, "%9.3f"),
        ratio(r, "curl", w), ratio(r, "lftp", w),
        cell(r, "ferrow", cpu, "%9.2f"), cell(r, "curl", cpu, "%9.2f"), cell(r, "lftp", cpu, "%9.2f"),
        ratio(r, "curl", c), ratio(r, "lftp", c),
        rsscell(r, "ferrow"), rsscell(r, "curl"), rsscell(r, "lftp")
    worst = 0
  }
  if ((("download" SUBSEP "ferrow") in wall) && copy > 0)
    printf "download / physical limit (loopback copy): %.2f (aim <= 1.3)\n", median(wall["download" SUBSEP "ferrow"]) / copy
  # What a plain download holds at most, whatever the size: read off here.
  if ((("download" SUBSEP "ferrow") in wall) || (("download" SUBSEP "ferrow") in fails)) {
    f = rsscell("download", "ferrow"); cu = rsscell("download", "curl"); l = rsscell("download", "lftp")
    gsub(/ /, "", f); gsub(/ /, "", cu); gsub(/ /, "", l)
    printf "download %d MiB, peak RSS (MiB, median): ferrow %s, curl %s, lftp %s (aim: ferrow <= 16)\n", size_mb, f, cu, l
  }
  printf "\nthroughput (MB/s):    %9s %9s %9s   loopback copy %.0f\n", "ferrow", "curl", "lftp", size_mb * 1.048576 / copy
  for (i = 1; i <= n; i++) {
    r = order[i]
    if (r == "many" || r == "many_j4" || r == "lab_j4" || r ~ /^tree_/ || r == "version" || r == "get_4k") continue
    if (((r SUBSEP "ferrow") in wall) || ((r SUBSEP "ferrow") in fails))
      printf "  %-19s %s %s %s\n", r, rate(r, "ferrow"), rate(r, "curl"), rate(r, "lftp")
  }
  for (k in fails) bad = 1
  if (bad) printf "\nFAIL<n>: the client failed or delivered a wrong file in n runs (see the messages above)\n"
  exit bad ? 1 : 0
}' "$results" && status=0 || status=$?
startup_table || status=1
tree_table || status=1
if wanted segmented; then segmented_table || status=1; fi
if wanted cp; then copy_table || status=1; fi
echo
echo "aims: version and get_4k CPU <= 1.0 of curl; download peak RSS <= 16 MiB; many-files CPU <= 1.0 of curl; upload and TLS upload CPU <= 1.0 of curl"
if [ -x "$build/bin/pump_idle" ]; then
  echo
  echo "a wait with nothing pending (aim < 2% of one core):"
  "$build/bin/pump_idle" || true
fi
echo
echo "raw figures of every run: $results"
exit "$status"
