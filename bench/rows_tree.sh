# SPDX-License-Identifier: Apache-2.0
# The tree rows of ftp_bench.sh, sourced by it (not run alone): the trees
# built on tmpfs, the command of each client and the check of what it copied,
# and the rows' table. Uses the main script's variables and helpers.
# --- the tree rows ---------------------------------------------------------------
#
# Down: the server's tree into a new local folder; up: the local copy into a
# new remote folder. Over four connections (ferrow -j 4, lftp mirror -P 4,
# rclone --transfers 4) and over one (ferrow alone, lftp mirror, rclone
# --transfers 1 --checkers 1, wget -r); wget only fetches. On loopback the
# tree is BENCH_TREE_FILES files in BENCH_TREE_DIRS folders; through the lab
# it is BENCH_LAB_TREE_FILES files of BENCH_LAB_KB KiB in BENCH_LAB_TREE_DIRS
# folders. rclone reaches vsftpd through an on-the-fly remote whose settings
# (the password obscured) are in its environment only; wget reads the login
# from a root-only .netrc in a HOME of its own.

lab_tree_files=${BENCH_LAB_TREE_FILES:-100}
lab_tree_dirs=${BENCH_LAB_TREE_DIRS:-10}
for v in lab_tree_files lab_tree_dirs; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
tree_rows="tree_down tree_up tree_down_j1 tree_up_j1 tree_lab_down tree_lab_up tree_lab_down_j1 tree_lab_up_j1"
tree_wanted() {
  local r
  for r in $tree_rows; do
    [[ $r == tree_lab_* ]] && [ "${1:-}" = plain ] && continue
    [[ $r != tree_lab_* ]] && [ "${1:-}" = lab ] && continue
    wanted "$r" && return 0
  done
  return 1
}

# make_tree DIR FILES FOLDERS BYTES SUMS: FILES random files of BYTES spread
# over FOLDERS folders d00, d01, ... under DIR (made), their BLAKE2 sums into SUMS.
make_tree() {
  local dir=$1 files=$2 folders=$3 bytes=$4 sums=$5
  mkdir -m 0755 "$dir"
  head -c $((bytes * files)) /dev/urandom >"$work/local/tree.all"
  (cd "$dir" && split -b "$bytes" -a 5 -d --additional-suffix=.dat "$work/local/tree.all" t)
  rm -f "$work/local/tree.all"
  (
    cd "$dir"
    i=0
    for f in t*.dat; do
      d=$(printf 'd%02d' $((i % folders)))
      mkdir -p "$d" && mv "$f" "$d/"
      i=$((i + 1))
    done
    find . -type f -printf '%P\n' | sort | xargs b2sum --
  ) >"$sums"
}

mkdir -m 0700 "$secret/wgethome"
ln -s ../netrc "$secret/wgethome/.netrc"
if tree_wanted plain; then
  note "creating a tree of $tree_files files of $file_kb KiB in $tree_dirs folders"
  make_tree "$work/root/tree" "$tree_files" "$tree_dirs" "$small_bytes" "$work/local/tree.b2"
  cp -a "$work/root/tree" "$work/local/tree"
  chown -R "$bench_user:$bench_user" "$work/root/tree"
fi
if tree_wanted lab; then
  note "creating a lab tree of $lab_tree_files files of $lab_kb KiB in $lab_tree_dirs folders"
  make_tree "$work/root/labtree" "$lab_tree_files" "$lab_tree_dirs" $((lab_kb * 1024)) "$work/local/labtree.b2"
  cp -a "$work/root/labtree" "$work/local/labtree"
  chown -R "$bench_user:$bench_user" "$work/root/labtree"
fi
if tree_wanted; then
  export RCLONE_CONFIG=/dev/null RCLONE_FTP_HOST=127.0.0.1 RCLONE_FTP_PORT=$server_port
  export RCLONE_FTP_USER=$bench_user RCLONE_FTP_PASS
  RCLONE_FTP_PASS=$(printf '%s' "$password" | rclone obscure -)
fi

# The lftp command files of the tree rows: HOST PORT MODE, the tree and
# what each row's mirror does with it.
lftp_tree_files() {
  local host=$1 port=$2 mode=$3 tree=$4 prefix=$5 jobs
  for jobs in 4 1; do
    local suffix="" parallel="-P 4"
    [ "$jobs" = 1 ] && suffix=_j1 && parallel=""
    lftp_head "$host" "$port" "$mode" >"$secret/lftp.${prefix}down$suffix"
    echo "mirror $parallel $tree $work/out/tree" >>"$secret/lftp.${prefix}down$suffix"
    lftp_head "$host" "$port" "$mode" >"$secret/lftp.${prefix}up$suffix"
    echo "mirror -R $parallel $work/local/$tree up_tree_lftp" >>"$secret/lftp.${prefix}up$suffix"
  done
}
tree_wanted plain && lftp_tree_files 127.0.0.1 "$server_port" plain tree tree_
# Called by lab_up once the lab is there.
lab_tree_ready() { tree_wanted lab && lftp_tree_files "$lab_server" 21 lab labtree tree_lab_; }

# The clients of a tree row: the downloads have wget too.
tree_clients() {
  case $1 in
  *down*) echo "ferrow lftp rclone wget" ;;
  *) echo "ferrow lftp rclone" ;;
  esac
}

# tree_command CLIENT ROW: the client's command for a tree row; the last
# run's copy goes first.
tree_command() {
  local client=$1 row=$2 jobs=4 tree=tree host=127.0.0.1 port=$server_port url=$user_url ns=()
  rm -rf -- "$work/out/tree" "$work/root"/up_tree_*
  [[ $row == *_j1 ]] && jobs=1
  if [[ $row == tree_lab_* ]]; then
    tree=labtree host=$lab_server port=21 url="ftp://$bench_user@$lab_server"
    ns=(ip netns exec "$lab_c")
  fi
  local fj=(-j "$jobs") rj=(--transfers "$jobs")
  [ "$jobs" = 1 ] && rj+=(--checkers 1)
  case "$client:$row" in
  ferrow:*down*) cmd=("${ns[@]}" "$ferrow" "${ferrow_mode[@]}" --quiet "${fj[@]}" get -r "$url/$tree/" -o "$work/out/tree") ;;
  ferrow:*up*) cmd=("${ns[@]}" "$ferrow" "${ferrow_mode[@]}" --quiet "${fj[@]}" put -r "$work/local/$tree" "$url/up_tree_ferrow/") ;;
  lftp:*) cmd=("${ns[@]}" lftp -f "$secret/lftp.$row") ;;
  rclone:*down*) cmd=("${ns[@]}" env RCLONE_FTP_HOST="$host" RCLONE_FTP_PORT="$port" rclone copy "${rj[@]}" ":ftp:$tree" "$work/out/tree") ;;
  rclone:*up*) cmd=("${ns[@]}" env RCLONE_FTP_HOST="$host" RCLONE_FTP_PORT="$port" rclone copy "${rj[@]}" "$work/local/$tree" :ftp:up_tree_rclone) ;;
  # -nH --cut-dirs=1: the tree's folders straight under the target.
  wget:*down*) cmd=("${ns[@]}" env HOME="$secret/wgethome" wget -q -r -nH --cut-dirs=1 -P "$work/out/tree" "ftp://$bench_user@$host:$port/$tree/") ;;
  esac
}

# check_tree ROW DIR -> empty when DIR holds the row's tree exactly, else why not
check_tree() {
  local row=$1 d=$2 files=$tree_files folders=$tree_dirs sums=$work/local/tree.b2 count dirs
  if [[ $row == tree_lab_* ]]; then
    files=$lab_tree_files folders=$lab_tree_dirs sums=$work/local/labtree.b2
  fi
  [ -d "$d" ] || {
    echo "no folder $d"
    return
  }
  count=$(find "$d" -type f | wc -l)
  dirs=$(find "$d" -mindepth 1 -type d | wc -l)
  [ "$count" -eq "$files" ] && [ "$dirs" -eq "$folders" ] || {
    echo "$count files in $dirs folders, not $files in $folders"
    return
  }
  (cd "$d" && b2sum --quiet --status -c "$sums") || echo "checksums differ"
}

# check_tree_row ROW CLIENT: the copy the client made in that row, checked.
check_tree_row() {
  case $1 in
  *down*) check_tree "$1" "$work/out/tree" ;;
  *) check_tree "$1" "$work/root/up_tree_$2" ;;
  esac
}

# The tree rows' own table: ferrow against each peer and against the best
# peer of each run (the fastest, or the leanest for CPU).
tree_table() {
  tree_wanted || return 0
  echo
  echo "tree rows: $tree_files files of $file_kb KiB in $tree_dirs folders on loopback; through the lab (round trip ${lab_rtt} ms)"
  echo "  $lab_tree_files files of $lab_kb KiB in $lab_tree_dirs folders. 4 connections: ferrow -j 4, lftp mirror -P 4, rclone copy --transfers 4;"
  echo "  _j1, one: ferrow, lftp mirror, rclone --transfers 1 --checkers 1, wget -r (one connection always; downloads only)"
  echo "  ($(rclone version 2>/dev/null | head -n 1), $(wget --version 2>/dev/null | head -n 1 | cut -d' ' -f1-3)); every tree checked;"
  echo "  f/best: the median of ferrow's figure over the best peer's of the same run (aim <= 1.0)"
  awk -F'\t' -v rows="$tree_rows" "$awk_shared"'
NR == 1 || $1 !~ /^tree_/ { next }
$4 == "NA" { na[$1] = $8; next }
{
  key = $1 SUBSEP $2
  if ($4 != "ok") { fails[key]++; next }
  wall[key] = wall[key] " " $5; cpu[key] = cpu[key] " " $6
  w[$1, $2, $3] = $5; c[$1, $2, $3] = $6; runs[$1, $3] = 1; has[$1, $2] = 1
}
# The per-run ratios of ferrow over other ("best": the smallest peer figure of the run).
function ratios(row, other, arr,    k, parts, lw, b, p, i, peer) {
  lw = ""
  split("lftp rclone wget", peer, " ")
  for (k in runs) {
    split(k, parts, SUBSEP)
    if (parts[1] != row || !((row, "ferrow", parts[2]) in arr)) continue
    if (other == "best") {
      b = ""
      for (i = 1; i <= 3; i++) {
        p = peer[i]
        if ((row, p) in has && (row, p, parts[2]) in arr && (b == "" || arr[row, p, parts[2]] + 0 < b + 0)) b = arr[row, p, parts[2]]
      }
    } else {
      b = ((row, other, parts[2]) in arr) ? arr[row, other, parts[2]] : ""
    }
    if (b != "" && b > 0) lw = lw " " arr[row, "ferrow", parts[2]] / b
  }
  return lw
}
function ratio(row, other, arr,    m) {
  if (other != "best" && !((row, other) in has) && !((row SUBSEP other) in fails)) return sprintf("%7s", "")
  if (((row SUBSEP "ferrow") in fails) || ((row SUBSEP other) in fails)) return sprintf("%7s", "-")
  m = median(ratios(row, other, arr))
  return m == "" ? sprintf("%7s", "-") : sprintf("%7.2f", m)
}
function tcell(row, client, arr, fmt) {
  if (!((row, client) in has) && !((row SUBSEP client) in fails)) return sprintf("%8s", "")
  return sprintf("%8s", cell(row, client, arr, fmt))
}
END {
  printf "%-17s | %-35s | %-31s | %-35s | %s\n", "", "         wall time (s)", "          wall ratio", "        CPU user+sys (s)", "  CPU ratio"
  printf "%-17s | %8s %8s %8s %8s | %7s %7s %7s %7s | %8s %8s %8s %8s | %7s\n", "row", "ferrow", "lftp", "rclone", "wget", "f/lftp", "f/rclo", "f/wget", "f/best", "ferrow", "lftp", "rclone", "wget", "f/best"
  n = split(rows, order, " ")
  for (i = 1; i <= n; i++) {
    r = order[i]
    if (r in na) { printf "%-17s | n/a: %s\n", r, na[r]; continue }
    if (!((r SUBSEP "ferrow") in wall) && !((r SUBSEP "ferrow") in fails)) continue
    printf "%-17s | %s %s %s %s | %s %s %s %s | %s %s %s %s | %s\n", r,
      tcell(r, "ferrow", wall, "%.3f"), tcell(r, "lftp", wall, "%.3f"), tcell(r, "rclone", wall, "%.3f"), tcell(r, "wget", wall, "%.3f"),
      ratio(r, "lftp", w), ratio(r, "rclone", w), ratio(r, "wget", w), ratio(r, "best", w),
      tcell(r, "ferrow", cpu, "%.2f"), tcell(r, "lftp", cpu, "%.2f"), tcell(r, "rclone", cpu, "%.2f"), tcell(r, "wget", cpu, "%.2f"),
      ratio(r, "best", c)
  }
  for (k in fails) bad = 1
  exit bad ? 1 : 0
}' "$results"
}
