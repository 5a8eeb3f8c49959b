# SPDX-License-Identifier: Apache-2.0
# The tree rows of ftp_bench.sh, sourced by it (not run alone): the tree
# built on tmpfs, the command of each client and the check of what it copied,
# and the rows' table. Uses the main script's variables and helpers.
# --- the tree rows: BENCH_TREE_FILES files in BENCH_TREE_DIRS folders ----------
#
# Down: the server's tree into a new local folder; up: the local copy into a
# new remote folder; four connections each (ferrow -j 4, lftp mirror -P 4,
# rclone --transfers 4). rclone reaches vsftpd through an on-the-fly remote
# whose settings (the password obscured) are in its environment only.

if wanted tree_down || wanted tree_up; then
  note "creating a tree of $tree_files files of $file_kb KiB in $tree_dirs folders"
  mkdir -m 0755 "$work/root/tree"
  head -c $((small_bytes * tree_files)) /dev/urandom >"$work/local/tree.all"
  (cd "$work/root/tree" && split -b "$small_bytes" -a 5 -d --additional-suffix=.dat "$work/local/tree.all" t)
  rm -f "$work/local/tree.all"
  (
    cd "$work/root/tree"
    i=0
    for f in t*.dat; do
      d=$(printf 'd%02d' $((i % tree_dirs)))
      mkdir -p "$d" && mv "$f" "$d/"
      i=$((i + 1))
    done
    find . -type f -printf '%P\n' | sort | xargs b2sum --
  ) >"$work/local/tree.b2"
  cp -a "$work/root/tree" "$work/local/tree"
  chown -R "$bench_user:$bench_user" "$work/root/tree"
  lftp_head >"$secret/lftp.tree_down"
  echo "mirror -P 4 tree $work/out/tree" >>"$secret/lftp.tree_down"
  lftp_head >"$secret/lftp.tree_up"
  echo "mirror -R -P 4 $work/local/tree up_tree_lftp" >>"$secret/lftp.tree_up"
  export RCLONE_CONFIG=/dev/null RCLONE_FTP_HOST=127.0.0.1 RCLONE_FTP_PORT=$server_port
  export RCLONE_FTP_USER=$bench_user RCLONE_FTP_PASS
  RCLONE_FTP_PASS=$(printf '%s' "$password" | rclone obscure -)
fi

# tree_command CLIENT ROW: the client's command for a tree row; the last
# run's copy goes first.
tree_command() {
  local client=$1 row=$2
  rm -rf -- "$work/out/tree" "$work/root"/up_tree_*
  case "$client:$row" in
  ferrow:tree_down) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet -j 4 get -r "$user_url/tree/" -o "$work/out/tree") ;;
  ferrow:tree_up) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet -j 4 put -r "$work/local/tree" "$user_url/up_tree_ferrow/") ;;
  lftp:*) cmd=(lftp -f "$secret/lftp.$row") ;;
  rclone:tree_down) cmd=(rclone copy --transfers 4 :ftp:tree "$work/out/tree") ;;
  rclone:tree_up) cmd=(rclone copy --transfers 4 "$work/local/tree" :ftp:up_tree_rclone) ;;
  esac
}

# check_tree DIR -> empty when DIR holds the tree exactly, else why not
check_tree() {
  local d=$1 count folders
  [ -d "$d" ] || {
    echo "no folder $d"
    return
  }
  count=$(find "$d" -type f | wc -l)
  folders=$(find "$d" -mindepth 1 -type d | wc -l)
  [ "$count" -eq "$tree_files" ] && [ "$folders" -eq "$tree_dirs" ] || {
    echo "$count files in $folders folders, not $tree_files in $tree_dirs"
    return
  }
  (cd "$d" && b2sum --quiet --status -c "$work/local/tree.b2") || echo "checksums differ"
}

# The tree rows' own table: ferrow against lftp mirror and rclone copy.
tree_table() {
  wanted tree_down || wanted tree_up || return 0
  echo
  echo "tree rows: $tree_files files of $file_kb KiB in $tree_dirs folders, 4 connections: ferrow -j 4 get -r / put -r,"
  echo "  lftp mirror -P 4 / mirror -R -P 4, rclone copy --transfers 4 ($(rclone version 2>/dev/null | head -n 1)); every tree checked"
  awk -F'\t' "$awk_shared"'
NR == 1 || $1 !~ /^tree_/ { next }
$4 == "NA" { na[$1] = $8; next }
{
  key = $1 SUBSEP $2
  if ($4 != "ok") { fails[key]++; next }
  wall[key] = wall[key] " " $5; cpu[key] = cpu[key] " " $6
  w[$1, $2, $3] = $5; c[$1, $2, $3] = $6; runs[$1, $3] = 1
}
function ratios(row, b, arr,    k, parts, lw) {
  lw = ""
  for (k in runs) {
    split(k, parts, SUBSEP)
    if (parts[1] != row) continue
    if (((row, "ferrow", parts[2]) in arr) && ((row, b, parts[2]) in arr) && arr[row, b, parts[2]] > 0)
      lw = lw " " arr[row, "ferrow", parts[2]] / arr[row, b, parts[2]]
  }
  return lw
}
function ratio(row, other, arr,    m) {
  if (((row SUBSEP "ferrow") in fails) || ((row SUBSEP other) in fails)) return sprintf("%8s", "-")
  m = median(ratios(row, other, arr))
  return m == "" ? sprintf("%8s", "-") : sprintf("%8.2f", m)
}
END {
  printf "%-10s | %-29s | %-17s | %-29s | %s\n", "", "       wall time (s)", "    wall ratio", "     CPU user+sys (s)", "    CPU ratio"
  printf "%-10s | %9s %9s %9s | %8s %8s | %9s %9s %9s | %8s %8s\n", "row", "ferrow", "lftp", "rclone", "f/lftp", "f/rclone", "ferrow", "lftp", "rclone", "f/lftp", "f/rclone"
  split("tree_down tree_up", order, " ")
  for (i = 1; i <= 2; i++) {
    r = order[i]
    if (r in na) { printf "%-10s | n/a: %s\n", r, na[r]; continue }
    if (!((r SUBSEP "ferrow") in wall) && !((r SUBSEP "ferrow") in fails)) continue
    printf "%-10s | %s %s %s | %s %s | %s %s %s | %s %s\n", r,
      cell(r, "ferrow", wall, "%9.3f"), cell(r, "lftp", wall, "%9.3f"), cell(r, "rclone", wall, "%9.3f"),
      ratio(r, "lftp", w), ratio(r, "rclone", w),
      cell(r, "ferrow", cpu, "%9.2f"), cell(r, "lftp", cpu, "%9.2f"), cell(r, "rclone", cpu, "%9.2f"),
      ratio(r, "lftp", c), ratio(r, "rclone", c)
  }
  for (k in fails) bad = 1
  exit bad ? 1 : 0
}' "$results"
}

