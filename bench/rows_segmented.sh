# SPDX-License-Identifier: Apache-2.0
# The segmented row of ftp_bench.sh, sourced by it (not run alone): a second
# vsftpd that caps each connection, the runs and the row's table. Uses the
# main script's variables and helpers.
# --- the segmented row: one file in ranges from a server that caps each
# connection ------------------------------------------------------------------
#
# 256 MiB (BENCH_SEG_MB) from a second vsftpd with local_max_rate=16000000:
# ferrow --segments 4 against aria2c -x4 -s4, lftp pget -n 4 and ferrow on one
# connection; every file checked, figures in their own results file and table.
seg_results=${results%.tsv}_segmented.tsv
seg_clients=(ferrow aria2c lftp ferrow_one)
segmented_command() {
  case $1 in
  ferrow) cmd=("$ferrow" --quiet --segments 4 get "$seg_user_url/seg.bin" -o "$work/out/seg.bin") ;;
  ferrow_one) cmd=("$ferrow" --quiet get "$seg_user_url/seg.bin" -o "$work/out/seg.bin") ;;
  aria2c) cmd=(aria2c -q -x4 -s4 --netrc-path="$secret/netrc" --file-allocation=none
    --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o seg.bin "$seg_url/seg.bin") ;;
  lftp) cmd=(lftp -f "$secret/lftp.segmented") ;;
  esac
}
segmented_row() {
  local port r i c t0 t1 rc why user sys rss order cmd
  chmod 0600 "$secret/netrc"
  head -c $((seg_mb * 1024 * 1024)) /dev/urandom >"$work/root/seg.bin"
  chown "$bench_user:$bench_user" "$work/root/seg.bin"
  seg_sum=$(b2sum <"$work/root/seg.bin" | cut -d' ' -f1)
  port=$server_port
  start_server limited
  seg_url="ftp://127.0.0.1:$server_port"
  seg_user_url="ftp://$bench_user@127.0.0.1:$server_port"
  lftp_head 127.0.0.1 "$server_port" >"$secret/lftp.segmented"
  echo "pget -n 4 seg.bin -o $work/out/seg.bin" >>"$secret/lftp.segmented"
  server_port=$port
  printf 'row\tclient\trun\tstatus\twall_s\tcpu_s\tpeak_rss_kib\twhy\n' >"$seg_results"
  note "segmented: $runs runs of ${seg_clients[*]} (order rotated each run), load $(cut -d' ' -f1-3 /proc/loadavg)"
  for r in $(seq "$runs"); do
    order=()
    for i in 0 1 2 3; do order+=("${seg_clients[$(((i + r) % 4))]}"); done
    for c in "${order[@]}"; do
      rm -rf -- "$work/out"/*
      cmd=()
      segmented_command "$c"
      run_client "$c"
      why=""
      if [ "$rc" -ne 0 ]; then
        why="exit $rc: $(tr '\n' ' ' <"$work/client.out" | tail -c 200)"
      elif [ ! -f "$work/out/seg.bin" ]; then
        why="no file"
      elif [ "$(stat -c %s "$work/out/seg.bin")" -ne $((seg_mb * 1024 * 1024)) ]; then
        why="size $(stat -c %s "$work/out/seg.bin")"
      elif [ "$(b2sum <"$work/out/seg.bin" | cut -d' ' -f1)" != "$seg_sum" ]; then
        why="checksum differs"
      fi
      [ -z "$why" ] || note "$c, segmented, run $r: $why"
      printf '%s\t%s\t%s\t%s\t%.6f\t%.2f\t%s\t%s\n' segmented "$c" "$r" "$([ -z "$why" ] && echo ok || echo FAIL)" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
        "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" "$rss" "$why" >>"$seg_results"
    done
  done
  note "segmented: done, load $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f -- "$work/root/seg.bin"
}
segmented_table() {
  local c label bad=0 aria lftp one
  echo
  echo "segmented: ${seg_mb} MiB from vsftpd with local_max_rate=16000000 (16 MB/s per connection), $runs runs, medians"
  printf '  %-24s %9s %9s %9s\n' client "wall (s)" "CPU (s)" "RSS (MiB)"
  for c in "${seg_clients[@]}"; do
    case $c in
    ferrow) label="ferrow --segments 4" ;;
    aria2c) label="aria2c -x4 -s4" ;;
    lftp) label="lftp pget -n 4" ;;
    ferrow_one) label="ferrow, one connection" ;;
    esac
    side_line "$seg_results" 24 "$c" "$label" || bad=1
  done
  aria=$(side_ratios "$seg_results" ferrow aria2c | middle)
  lftp=$(side_ratios "$seg_results" ferrow lftp | middle)
  one=$(side_ratios "$seg_results" ferrow ferrow_one | middle)
  printf '  wall ferrow/aria2c %.2f, ferrow/lftp %.2f, ferrow/one connection %.2f (aim: at or below 1 against both peers)\n' \
    "${aria:-0}" "${lftp:-0}" "${one:-0}"
  return "$bad"
}
