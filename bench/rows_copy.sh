# SPDX-License-Identifier: Apache-2.0
# The cp row of ftp_bench.sh, sourced by it (not run alone): the big file
# copied from the main vsftpd to a second one, the runs and the row's table.
# Uses the main script's variables and helpers.
# --- the cp row: one file from one server to another ------------------------
#
# big.bin (BENCH_SIZE_MB, 1 GiB by default) from the main vsftpd into copyout/
# of a second vsftpd on the same machine: ferrow cp (streamed through the
# client), ferrow cp --fxp (the servers move the bytes), lftp's FXP (get URL
# -o URL) and get-then-put (curl to tmpfs, then curl -T from there). Every
# copy checked on the target's disk; figures in their own results file and
# table.
copy_results=${results%.tsv}_cp.tsv
copy_clients=(ferrow ferrow_fxp lftp_fxp getput)
copy_command() {
  case $1 in
  ferrow) cmd=("$ferrow" --quiet cp "$user_url/big.bin" "$copy_user_url/copyout/ferrow.bin") ;;
  ferrow_fxp) cmd=("$ferrow" --quiet cp --fxp "$user_url/big.bin" "$copy_user_url/copyout/ferrow_fxp.bin") ;;
  lftp_fxp) cmd=(lftp -f "$secret/lftp.copy") ;;
  getput) cmd=(bash -c 'curl -s -S --netrc-file "$0" -o "$1" "$2" && curl -s -S --netrc-file "$0" -T "$1" "$3"'
    "$secret/netrc" "$work/out/getput.bin" "$base_url/big.bin" "$copy_url/copyout/getput.bin") ;;
  esac
}
copy_row() {
  local port r i c t0 t1 rc why user sys rss order cmd
  chmod 0600 "$secret/netrc"
  mkdir -p "$work/root/copyout"
  chown "$bench_user:$bench_user" "$work/root/copyout"
  port=$server_port
  start_server copy
  copy_url="ftp://127.0.0.1:$server_port"
  copy_user_url="ftp://$bench_user@127.0.0.1:$server_port"
  # lftp copies between two ftp:// URLs with FXP (ftp:use-fxp); the password
  # is hex, so it stands in the URLs as it is, in a root-only file.
  {
    echo "set cmd:fail-exit yes"
    echo "set ftp:use-fxp yes"
    echo "set ftp:passive-mode on"
    echo "set ftp:ssl-allow no"
    echo "set xfer:clobber on"
    echo "set net:max-retries 1"
    echo "get ftp://$bench_user:$password@127.0.0.1:$port/big.bin -o ftp://$bench_user:$password@127.0.0.1:$server_port/copyout/lftp_fxp.bin"
  } >"$secret/lftp.copy"
  chmod 0600 "$secret/lftp.copy"
  server_port=$port
  printf 'row\tclient\trun\tstatus\twall_s\tcpu_s\tpeak_rss_kib\twhy\n' >"$copy_results"
  note "cp: $runs runs of ${copy_clients[*]} (order rotated each run), load $(cut -d' ' -f1-3 /proc/loadavg)"
  local first=1
  [ "$warmup" = 1 ] && first=0
  for r in $(seq "$first" "$runs"); do
    order=()
    for i in 0 1 2 3; do order+=("${copy_clients[$(((i + r) % 4))]}"); done
    for c in "${order[@]}"; do
      rm -f -- "$work/root/copyout"/* "$work/out/getput.bin"
      cmd=()
      copy_command "$c"
      run_client "$c"
      why=""
      if [ "$rc" -ne 0 ]; then
        why="exit $rc: $(tr '\n' ' ' <"$work/client.out" | tail -c 200)"
      else
        why=$(check_big "$work/root/copyout/$c.bin")
      fi
      # Run 0 warms the page cache and the servers' first forks: not recorded.
      [ "$r" -eq 0 ] && continue
      [ -z "$why" ] || note "$c, cp, run $r: $why"
      printf '%s\t%s\t%s\t%s\t%.6f\t%.2f\t%s\t%s\n' cp "$c" "$r" "$([ -z "$why" ] && echo ok || echo FAIL)" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
        "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" "$rss" "$why" >>"$copy_results"
    done
  done
  note "cp: done, load $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f -- "$work/root/copyout"/* "$work/out/getput.bin"
}
copy_table() {
  local c label bad=0
  echo
  echo "cp: ${size_mb} MiB from one vsftpd to another on loopback, $runs runs, medians; every copy checked"
  printf '  %-36s %9s %9s %9s\n' client "wall (s)" "CPU (s)" "RSS (MiB)"
  for c in "${copy_clients[@]}"; do
    case $c in
    ferrow) label="ferrow cp (through the client)" ;;
    ferrow_fxp) label="ferrow cp --fxp" ;;
    lftp_fxp) label="lftp get URL -o URL (FXP)" ;;
    getput) label="curl get, then curl put" ;;
    esac
    side_line "$copy_results" 36 "$c" "$label" || bad=1
  done
  local fxp stream lftp
  fxp=$(side_ratios "$copy_results" ferrow_fxp lftp_fxp | middle)
  stream=$(side_ratios "$copy_results" ferrow getput | middle)
  lftp=$(side_ratios "$copy_results" ferrow lftp_fxp | middle)
  printf '  wall ferrow --fxp/lftp FXP %.2f, ferrow/get-then-put %.2f, ferrow/lftp FXP %.2f (aim: at or below 1 for the first two)\n' \
    "${fxp:-0}" "${stream:-0}" "${lftp:-0}"
  return "$bad"
}
