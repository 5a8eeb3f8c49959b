# SPDX-License-Identifier: Apache-2.0
# The start-up rows of ftp_bench.sh, sourced by it (not run alone): version
# (--version) and get_4k (one 4 KiB file per call, a new connection and login
# each time), their commands, checks and table. Uses the main script's
# variables and helpers.
# --- the start-up rows: what a short call costs -------------------------------
#
# One call takes a few milliseconds of CPU, below what GNU time resolves, so a
# measured run is a loop of calls in one timed shell (BENCH_VERSION_CALLS,
# BENCH_GET4K_CALLS) and the table divides by the calls. The loop's own cost
# is the same for every client; the table prints it (a loop of /bin/true).

get4k_bytes=4096

# CALLS COMMAND...: the command CALLS times, @N@ in an argument replaced by
# the call's number; it stops at the first failure, with its status.
startup_loop=(bash -c 'n=$1
shift
for ((i = 1; i <= n; i++)); do
  "${@//@N@/$i}" || { rc=$?; echo "call $i of $n: exit $rc"; exit "$rc"; }
done' startup_loop)

declare -A version_bytes=()
if wanted version; then
  # What one call prints: a run must print exactly CALLS times as much.
  version_bytes[ferrow]=$("$ferrow" --version </dev/null 2>&1 | wc -c)
  version_bytes[curl]=$(curl --version </dev/null 2>&1 | wc -c)
  version_bytes[lftp]=$(lftp --version </dev/null 2>&1 | wc -c)
fi

if wanted get_4k; then
  head -c "$get4k_bytes" /dev/urandom >"$work/root/one4k.bin"
  chown "$bench_user:$bench_user" "$work/root/one4k.bin"
  get4k_sum=$(b2sum <"$work/root/one4k.bin" | cut -d' ' -f1)
  # Every call writes a file of its own, so every call is checked.
  for i in $(seq "$get4k_calls"); do printf '%s  %s.bin\n' "$get4k_sum" "$i"; done >"$work/local/get_4k.b2"
  # lftp takes its commands (and the password) from a root-only file per call.
  for i in $(seq "$get4k_calls"); do
    lftp_head >"$secret/lftp.get_4k.$i"
    echo "get one4k.bin -o $work/out/get_4k/$i.bin" >>"$secret/lftp.get_4k.$i"
  done
fi

# startup_command CLIENT ROW: the client's loop for a start-up row.
startup_command() {
  local client=$1 row=$2 calls=$version_calls
  if [ "$row" = get_4k ]; then
    calls=$get4k_calls
    mkdir -p "$work/out/get_4k"
  fi
  case "$client:$row" in
  ferrow:version) cmd=("$ferrow" --version) ;;
  curl:version) cmd=(curl --version) ;;
  lftp:version) cmd=(lftp --version) ;;
  ferrow:get_4k) cmd=("$ferrow" "${ferrow_mode[@]}" --quiet get "$user_url/one4k.bin" -o "$work/out/get_4k/@N@.bin") ;;
  curl:get_4k) cmd=(curl -s -S "${curl_mode[@]}" --netrc-file "$secret/netrc" -o "$work/out/get_4k/@N@.bin" "$base_url/one4k.bin") ;;
  lftp:get_4k) cmd=(lftp -f "$secret/lftp.get_4k.@N@") ;;
  esac
  cmd=("${startup_loop[@]}" "$calls" "${cmd[@]}")
}

# check_startup ROW CLIENT -> empty when every call did its work, else why not
check_startup() {
  local want got
  case $1 in
  version)
    want=$((version_calls * ${version_bytes[$2]:-0}))
    got=$(stat -c %s "$work/client.out")
    [ "$want" -gt 0 ] && [ "$got" -eq "$want" ] ||
      echo "printed $got bytes, not $version_calls times the $((want / version_calls)) of one call"
    ;;
  get_4k) check_many "$work/out/get_4k" "$get4k_calls" "$get4k_bytes" "$work/local/get_4k.b2" ;;
  esac
}

# The loop alone, CALLS times /bin/true (an exec like the clients', not the
# shell's builtin): its figures go to the results as row startup_loop.
startup_baseline() {
  local r cmd t0 t1 rc user sys rss
  for r in $(seq "$runs"); do
    cmd=("${startup_loop[@]}" "$version_calls" /bin/true)
    run_client loop
    printf 'startup_loop\ttrue\t%s\t%s\t%.6f\t%.2f\t%s\t\n' "$r" "$([ "$rc" -eq 0 ] && echo ok || echo FAIL)" \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
      "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" "$rss" >>"$results"
  done
}

# The start-up rows' own table: figures per call, ferrow against curl and lftp.
startup_table() {
  [[ " ${rows[*]} " == *" version "* ]] || [[ " ${rows[*]} " == *" get_4k "* ]] || return 0
  if wanted version || wanted get_4k; then startup_baseline; fi
  echo
  echo "start-up rows, per call: version: $version_calls calls of --version in each run; get_4k: $get4k_calls calls in each run,"
  echo "  each a new connection and login for one file of 4 KiB (ferrow get -o FILE, curl -o FILE, lftp get -o FILE), every file checked"
  awk -F'\t' -v version_calls="$version_calls" -v get4k_calls="$get4k_calls" "$awk_shared"'
NR == 1 || ($1 != "version" && $1 != "get_4k" && $1 != "startup_loop") { next }
$4 == "NA" { na[$1] = $8; next }
{
  key = $1 SUBSEP $2
  if ($4 != "ok") { fails[key]++; next }
  n = $1 == "get_4k" ? get4k_calls : version_calls
  # Per call: wall and CPU in ms; peak RSS is of the largest process, in MiB.
  wall[key] = wall[key] " " $5 * 1000 / n; cpu[key] = cpu[key] " " $6 * 1000 / n; rss[key] = rss[key] " " $7 / 1024
  w[$1, $2, $3] = $5; c[$1, $2, $3] = $6; m[$1, $2, $3] = $7; runs[$1, $3] = 1
}
function ratios(row, b, arr,    k, pieces, lw) {
  lw = ""
  for (k in runs) {
    split(k, pieces, SUBSEP)
    if (pieces[1] != row) continue
    if (((row, "ferrow", pieces[2]) in arr) && ((row, b, pieces[2]) in arr) && arr[row, b, pieces[2]] > 0)
      lw = lw " " arr[row, "ferrow", pieces[2]] / arr[row, b, pieces[2]]
  }
  return lw
}
function ratio(row, other, arr,    v) {
  if (((row SUBSEP "ferrow") in fails) || ((row SUBSEP other) in fails)) return sprintf("%7s", "-")
  v = pick(ratios(row, other, arr))
  return v == "" ? sprintf("%7s", "-") : sprintf("%7.2f", v)
}
END {
  printf "%-11s | %-29s | %-15s | %-29s | %-15s | %s\n", "", "    wall per call (ms)", "   wall ratio", "     CPU per call (ms)", "   CPU ratio", "      peak RSS (MiB)"
  printf "%-11s | %9s %9s %9s | %7s %7s | %9s %9s %9s | %7s %7s | %7s %7s %7s %7s\n", "row", "ferrow", "curl", "lftp", "f/curl", "f/lftp", "ferrow", "curl", "lftp", "f/curl", "f/lftp", "ferrow", "curl", "lftp", "f/curl"
  split("version get_4k", order, " ")
  for (i = 1; i <= 2; i++) {
    r = order[i]
    if (r in na) { printf "%-11s | n/a: %s\n", r, na[r]; continue }
    if (!((r SUBSEP "ferrow") in wall) && !((r SUBSEP "ferrow") in fails)) continue
    for (worst = 0; worst <= 1; worst++)
      printf "%-11s | %s %s %s | %s %s | %s %s %s | %s %s | %s %s %s %s\n", worst ? "  worst run" : r,
        cell(r, "ferrow", wall, "%9.2f"), cell(r, "curl", wall, "%9.2f"), cell(r, "lftp", wall, "%9.2f"),
        ratio(r, "curl", w), ratio(r, "lftp", w),
        cell(r, "ferrow", cpu, "%9.2f"), cell(r, "curl", cpu, "%9.2f"), cell(r, "lftp", cpu, "%9.2f"),
        ratio(r, "curl", c), ratio(r, "lftp", c),
        substr(cell(r, "ferrow", rss, "%9.1f"), 3), substr(cell(r, "curl", rss, "%9.1f"), 3),
        substr(cell(r, "lftp", rss, "%9.1f"), 3), ratio(r, "curl", m)
    worst = 0
  }
  k = "startup_loop" SUBSEP "true"
  if (k in wall)
    printf "the loop alone (%d x /bin/true, inside every figure above): %.2f ms wall, %.2f ms CPU per call, peak RSS %.1f MiB\n",
      version_calls, median(wall[k]), median(cpu[k]), median(rss[k])
  for (k in fails) bad = 1
  exit bad ? 1 : 0
}' "$results"
}
