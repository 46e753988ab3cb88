#!/bin/bash
# Whole-request benchmarks of the CGI programs, side by side with the
# baseline CGI (bench/cgi_baseline.c: a header and one line).
#
#   bench/run-cgi-bench.sh [--bindir DIR] [--root DIR] [--runs N] [--rounds R] [--warmup N]
#                          [--wrk-seconds S] [--wrk-threads T] [--wrk-connections C]
#                          [--only startup|cgi|wrk] [--out FILE]
#
# --bindir   the built programs (default: build/bin of the default preset)
# --root     the data root to use; made and filled with `webmail-admin
#            demo-seed --large` for the user "large" when needed, and kept
#            (default: <bindir>/../bench-root)
# --runs     hyperfine runs per program (default 300), in --rounds rounds
#            (default 6) that alternate baseline and program; --warmup
#            (default 20, at the start of each case)
# --wrk-*    the throughput run through lighttpd on 127.0.0.1 (default 10 s,
#            2 threads, 16 connections)
# --only     one part: "startup" (what each program links and loads),
#            "cgi" (hyperfine and peak memory), "wrk" (throughput)
# --out      also write the report (Markdown) to FILE
#
# Each program runs as a whole process with a CGI environment and the
# session cookie of `webmail-admin session open large`. Reported: median
# wall time, the ratio to the baseline's (both pooled over the rounds, so
# that a slow spell of a shared machine weighs on both sides alike), the
# same ratio of CPU time (user + system; a figure counts as missed when
# either ratio is above it), peak resident
# memory (/usr/bin/time -v, the largest of 5 runs), and the
# figures to reach: deskview "show" <= 1.6x, every deskfeed module <= 1.5x
# (msg_list <= 1.35x; forward, allmboxinfo, alllogininfo, capacity and
# calendar_today <= 1.3x), every mailview page <= 2x (opening a message of
# 100 KB among them), every request <= 16 MiB, and the folder page of a
# 100,000-message inbox (its first and its 1000th page) within 10 % of a
# 10-message folder's. Needs hyperfine, /usr/bin/time (package time), wrk, lighttpd and
# node (scripts/setup-deps.sh installs them).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bindir=$repo/build/bin
root=""
runs=300
rounds=6
warmup=20
wrk_seconds=10
wrk_threads=2
wrk_connections=16
only=""
out=""

usage() { sed -n '2,33p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --bindir) bindir=${2:?}; shift 2 ;;
    --root) root=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --warmup) warmup=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --wrk-seconds) wrk_seconds=${2:?}; shift 2 ;;
    --wrk-threads) wrk_threads=${2:?}; shift 2 ;;
    --wrk-connections) wrk_connections=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "run-cgi-bench: unknown argument $1" >&2; usage ;;
  esac
done
for n in "$runs" "$warmup" "$wrk_seconds" "$wrk_threads" "$wrk_connections"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "run-cgi-bench: not a number: $n" >&2; exit 2; }
done
case $only in ""|startup|cgi|wrk) ;; *) echo "run-cgi-bench: --only startup, cgi or wrk" >&2; exit 2 ;; esac
want() { [[ -z $only || $only == "$1" ]]; }

bindir=$(cd "$bindir" && pwd)
for p in cgi-baseline webmail-admin deskview deskfeed; do
  [[ -x $bindir/$p ]] || { echo "run-cgi-bench: $bindir/$p is missing (build with WEBMAIL_BENCH=ON)" >&2; exit 1; }
done
need() { command -v "$1" >/dev/null 2>&1 || { echo "run-cgi-bench: $1 is missing (scripts/setup-deps.sh)" >&2; exit 1; }; }
want cgi && { need hyperfine; [[ -x /usr/bin/time ]] || { echo "run-cgi-bench: /usr/bin/time is missing (package time)" >&2; exit 1; }; }
want wrk && { need wrk; need node; }

[[ -n $root ]] || root=$bindir/../bench-root
mkdir -p "$root"
root=$(cd "$root" && pwd)
export WEBMAIL_ROOT=$root
admin=$bindir/webmail-admin
user=large

work=$(mktemp -d "${TMPDIR:-/tmp}/webmail-bench-XXXXXX")
lighttpd_pid=""
cleanup() {
  if [[ -n $lighttpd_pid ]]; then kill "$lighttpd_pid" 2>/dev/null || true; wait "$lighttpd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

report=$work/report.md
say() { printf '%s\n' "$*" | tee -a "$report"; }

# The programs are measured as installed copies, the baseline's too: a
# file just written by a linker that maps its output (lld) lies in the page
# cache in small pieces, and each start of it costs tens of microseconds
# more than the same bytes copied into place, as an installation does
# (docs/performance.md, "Installed copies").
run=$work/bin
mkdir -p "$run"
for p in cgi-baseline login deskview deskfeed relayset option mailview; do
  [[ -x $bindir/$p ]] && install -m 0755 "$bindir/$p" "$run/$p"
done

# ---------------------------------------------------------------- data
"$admin" init >/dev/null
echo "run-cgi-bench: seeding the large account (first time: some seconds)" >&2
"$admin" demo-seed --user "$user" --large >"$work/seed.txt"
cookie=$("$admin" session open "$user" | head -n 1)

# The CGI environment of a GET request as lighttpd sets it.
export GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET SERVER_SOFTWARE=bench
export SERVER_NAME=127.0.0.1 SERVER_ADDR=127.0.0.1 SERVER_PORT=80 REMOTE_ADDR=127.0.0.1 REMOTE_PORT=40000
export HTTP_HOST=127.0.0.1 HTTP_COOKIE=$cookie
unset CONTENT_TYPE CONTENT_LENGTH HTTP_X_FORWARDED_FOR

# The cases: name, program, query. deskfeed modules that are not built
# answer "Command not found!" and are left out.
cases=("show|deskview|cmd=show")
for m in msg_list allmboxinfo alllogininfo adbrank announceboard capacity forward calendar_today; do
  q="cmd=$m"
  [[ $m == msg_list ]] && q="cmd=msg_list&mbox=@&num=6"
  answer=$(QUERY_STRING=$q SCRIPT_NAME=/cgi-bin/deskfeed "$bindir/deskfeed" 2>/dev/null || true)
  [[ $answer == *'Command not found!'* ]] && continue
  cases+=("feed:$m|deskfeed|$q")
done
[[ -x $bindir/relayset ]] && cases+=("relayset|relayset|")

# The mail pages: a folder page of a 10-message folder, of the
# 100,000-message inbox (its first and its 1000th page), and opening a
# message of 100 KB (text and HTML alternatives), already read so that the
# runs do not write.
small=$("$admin" folder list "$user" | awk -F'\t' '$2 >= 10 && $2 <= 12 {print $1 "|" $2; exit}' || true)
if [[ -x $bindir/mailview && -x $bindir/webmail-deliver ]]; then
  if ! "$admin" folder list "$user" | awk -F'\t' '$1 == "@.read100k" {found = 1} END {exit !found}'; then
    "$admin" folder add "$user" @.read100k "Read 100 KB" >/dev/null
  fi
  if "$admin" folder list "$user" | awk -F'\t' '$1 == "@.read100k" {exit !($2 == 0)}'; then
    {
      printf 'From: Bench <bench@example.org>\nTo: %s\nSubject: A message of 100 KB\nMIME-Version: 1.0\n' "$user"
      printf 'Content-Type: multipart/alternative; boundary="b"\n\n--b\nContent-Type: text/plain; charset=UTF-8\n\n'
      for ((i = 0; i < 800; i++)); do printf 'Line %04d of the plain text of a long message, with some words in it.\n' "$i"; done
      printf -- '--b\nContent-Type: text/html; charset=UTF-8\n\n<html><body>\n'
      for ((i = 0; i < 760; i++)); do printf '<p>Paragraph %04d of the <b>HTML</b> body of a long message.</p>\n' "$i"; done
      printf '</body></html>\n--b--\n'
    } | "$bindir/webmail-deliver" "$user" @.read100k
  fi
  # A folder of 50 messages: a full folder page, to set against the inbox's.
  if ! "$admin" folder list "$user" | awk -F'\t' '$1 == "@.page50" {found = 1} END {exit !found}'; then
    "$admin" folder add "$user" @.page50 "Fifty" >/dev/null
    for ((i = 1; i <= 50; i++)); do
      printf 'From: <sender%d@example.org>\nTo: %s\nSubject: Message %d of fifty\n\nHello.\n' "$i" "$user" "$i" |
        "$bindir/webmail-deliver" "$user" @.page50
    done
  fi
  bench_id=$(QUERY_STRING='cmd=msg_list&mbox=@.read100k&num=1&bfolder=0' SCRIPT_NAME=/cgi-bin/deskfeed "$bindir/deskfeed" |
             sed -n 's/.*data-msgid="\([0-9A-F]\{16\}\)".*/\1/p' | head -n 1)
  [[ -n $bench_id ]] || { echo "run-cgi-bench: no message in @.read100k" >&2; exit 1; }
  QUERY_STRING="cmd=read&mbox=@.read100k&id=$bench_id" SCRIPT_NAME=/cgi-bin/mailview "$bindir/mailview" >/dev/null
  [[ -n $small ]] && cases+=("mail:folder${small#*|}|mailview|cmd=folder&mbox=${small%|*}")
  cases+=("mail:folder-inbox|mailview|cmd=folder&mbox=@" "mail:folder-inbox-p1000|mailview|cmd=folder&mbox=@&page=1000"
          "mail:read-100k|mailview|cmd=read&mbox=@.read100k&id=$bench_id"
          "mail:html-100k|mailview|cmd=html&mbox=@.read100k&id=$bench_id")
fi

# Every case must answer a page, not an error line.
for c in "${cases[@]}"; do
  IFS='|' read -r name prog query <<<"$c"
  body=$(QUERY_STRING=$query SCRIPT_NAME=/cgi-bin/$prog "$bindir/$prog" 2>&1 || true)
  if [[ ${#body} -lt 200 ]]; then
    echo "run-cgi-bench: $name answers no page:" >&2; printf '%s\n' "$body" >&2; exit 1
  fi
done

say "# CGI benchmarks $(date -u +%Y-%m-%dT%H:%MZ)"
say ""
say "Host: $(nproc) CPUs, $(uname -r); load before start: $(cut -d' ' -f1-3 /proc/loadavg)"
say "Programs: $bindir; root: $root ($(grep -E '^inbox=' "$work/seed.txt")," \
    "$(grep -c . "$(sed -n 's/^home=//p' <("$admin" user show "$user"))/.portal") records in .portal)"
say ""

# ---------------------------------------------------------------- start-up
if want startup; then
  say "## What each program links and loads"
  say ""
  say "| program | shared libraries (NEEDED) | loader start-up (cycles) | relocations | page faults |"
  say "|---|---|---|---|---|"
  for c in "${cases[@]}" "baseline|cgi-baseline|"; do
    IFS='|' read -r name prog query <<<"$c"
    needed=$( (objdump -p "$run/$prog" 2>/dev/null || true) | awk '/NEEDED/ {print $2}' | paste -sd ' ' -)
    [[ -n $needed ]] || needed="(static)"
    stats=$(QUERY_STRING=$query SCRIPT_NAME=/cgi-bin/$prog LD_DEBUG=statistics "$run/$prog" 2>&1 >/dev/null || true)
    cycles=$(awk '/total startup time in dynamic loader/ {print $(NF-1)}' <<<"$stats" | head -n 1)
    relocs=$(awk '/final number of relocations:/ {print $NF}' <<<"$stats" | head -n 1)
    faults="-"
    if command -v perf >/dev/null 2>&1; then
      faults=$(QUERY_STRING=$query SCRIPT_NAME=/cgi-bin/$prog perf stat -x, -e page-faults -r 20 \
               "$run/$prog" 2>&1 >/dev/null | awk -F, '/page-faults/ {print $1}' || true)
      [[ -n $faults ]] || faults="-"
    fi
    say "| $prog ($name) | $needed | ${cycles:--} | ${relocs:--} | $faults |"
  done
  say ""
fi

# ---------------------------------------------------------------- hyperfine
median_ms() {  # json file, command index
  node -e 'const r=require(process.argv[1]).results[+process.argv[2]];console.log((r.median*1000).toFixed(3))' "$1" "$2"
}
# Pooled over the rounds' JSON files: "<median ms> <mean CPU ms>" of command
# index 0 (the baseline) and of index 1 (the program), on one line.
pooled() {
  node -e '
    const files = process.argv.slice(1).map((f) => require(f));
    const out = [];
    for (const i of [0, 1]) {
      const times = files.flatMap((d) => d.results[i].times).sort((a, b) => a - b);
      const n = times.length;
      const median = n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
      const cpu = files.reduce((s, d) => s + d.results[i].user + d.results[i].system, 0) / files.length;
      out.push((median * 1000).toFixed(3), (cpu * 1000).toFixed(3));
    }
    console.log(out.join(" "));' "$@"
}
if want cgi; then
  per_round=$(( (runs + rounds - 1) / rounds ))
  say "## Whole requests (hyperfine, $((per_round * rounds)) runs each in $rounds rounds alternating with the baseline, $warmup warm-up)"
  say ""
  say "| request | median ms | baseline median ms | ratio | CPU ms (baseline) | CPU ratio | target | peak RSS KiB | result |"
  say "|---|---|---|---|---|---|---|---|---|"
  misses=0
  for c in "${cases[@]}"; do
    IFS='|' read -r name prog query <<<"$c"
    jsons=()
    for ((round = 0; round < rounds; round++)); do
      json=$work/${name//[:\/]/_}.$round.json
      w=$(( round == 0 ? warmup : 3 ))
      QUERY_STRING=$query SCRIPT_NAME=/cgi-bin/$prog \
        hyperfine -N --style none --warmup "$w" --runs "$per_round" --export-json "$json" \
        -n baseline "$run/cgi-baseline" -n "$name" "$run/$prog" \
        >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
      jsons+=("$json")
    done
    read -r base cpu_base prog_ms cpu <<<"$(pooled "${jsons[@]}")"
    ratio=$(awk -v a="$prog_ms" -v b="$base" 'BEGIN {printf "%.2f", a / b}')
    cpu_ratio=$(awk -v a="$cpu" -v b="$cpu_base" 'BEGIN {printf "%.2f", a / b}')
    rss=0
    for _ in 1 2 3 4 5; do
      r=$(QUERY_STRING=$query SCRIPT_NAME=/cgi-bin/$prog /usr/bin/time -v "$run/$prog" 2>&1 >/dev/null |
          awk -F': ' '/Maximum resident set size/ {print $2}')
      ((r > rss)) && rss=$r
    done
    case $prog in deskview|mailview) limit=2.0 ;; deskfeed) limit=1.5 ;; *) limit="" ;; esac
    case $name in
      show) limit=1.6 ;;
      feed:msg_list) limit=1.35 ;;
      feed:forward|feed:allmboxinfo|feed:alllogininfo|feed:capacity|feed:calendar_today) limit=1.3 ;;
    esac
    result=ok
    # Missed when either the wall-time or the CPU-time ratio is above it.
    if [[ -n $limit ]] && awk -v r="$ratio" -v c="$cpu_ratio" -v l="$limit" 'BEGIN {exit !(r > l || c > l)}'; then
      result=MISSED
    fi
    ((rss > 16384)) && result="MISSED (memory)"
    [[ $result == ok ]] || misses=$((misses + 1))
    say "| $name | $prog_ms | $base | ${ratio}x | $cpu ($cpu_base) | ${cpu_ratio}x | ${limit:+<= ${limit}x, }<= 16 MiB | $rss | $result |"
  done
  say ""
  # Listing a panel must cost the same for a small and a huge folder: both
  # through `env` (the same extra exec on each side), in one hyperfine run.
  if [[ -n $small ]]; then
    IFS='|' read -r small_id small_n <<<"$small"
    big_n=$("$admin" folder list "$user" | awk -F'\t' '$1 == "@" {print $2}' || true)
    json=$work/listing.json
    hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$json" \
      -n small "env QUERY_STRING=cmd=msg_list&mbox=$small_id&num=6&bfolder=0 $run/deskfeed" \
      -n big "env QUERY_STRING=cmd=msg_list&mbox=@&num=6&bfolder=0 $run/deskfeed" >/dev/null
    a=$(median_ms "$json" 0)
    b=$(median_ms "$json" 1)
    ratio=$(awk -v a="$b" -v b="$a" 'BEGIN {printf "%.2f", a / b}')
    result=ok
    awk -v r="$ratio" 'BEGIN {exit !(r > 1.10)}' && { result=MISSED; misses=$((misses + 1)); }
    say "Listing 6 messages (deskfeed msg_list, folder list left out): $small_n-message folder $a ms," \
        "$big_n-message inbox $b ms, ratio ${ratio}x (target: the large one no dearer, within 10 %): $result"
    say ""
  fi
  # The folder page the same way: a full page of a 50-message folder against
  # the inbox's first and 1000th pages (the same 50 rows); the 10-message
  # folder's page, with 10 rows, is shown beside them.
  if [[ -n $small && -x $bindir/mailview ]]; then
    IFS='|' read -r small_id small_n <<<"$small"
    big_n=$("$admin" folder list "$user" | awk -F'\t' '$1 == "@" {print $2}' || true)
    # In rounds, so that a change of the machine's load weighs on all four
    # alike; each command's times pooled over the rounds.
    jsons=()
    for ((round = 0; round < rounds; round++)); do
      json=$work/folder-page.$round.json
      hyperfine -N --style none --warmup "$(( round == 0 ? warmup : 3 ))" --runs "$per_round" --export-json "$json" \
        -n fifty "env QUERY_STRING=cmd=folder&mbox=@.page50 $run/mailview" \
        -n big "env QUERY_STRING=cmd=folder&mbox=@ $run/mailview" \
        -n deep "env QUERY_STRING=cmd=folder&mbox=@&page=1000 $run/mailview" \
        -n small "env QUERY_STRING=cmd=folder&mbox=$small_id $run/mailview" >/dev/null
      jsons+=("$json")
    done
    read -r f b d a <<<"$(node -e '
      const files = process.argv.slice(1).map((x) => require(x));
      const out = [];
      for (let i = 0; i < 4; i++) {
        const t = files.flatMap((d) => d.results[i].times).sort((x, y) => x - y);
        const n = t.length;
        out.push(((n % 2 ? t[(n - 1) / 2] : (t[n / 2 - 1] + t[n / 2]) / 2) * 1000).toFixed(3));
      }
      console.log(out.join(" "));' "${jsons[@]}")"
    ratio=$(awk -v a="$b" -v b="$f" 'BEGIN {printf "%.2f", a / b}')
    dratio=$(awk -v a="$d" -v b="$f" 'BEGIN {printf "%.2f", a / b}')
    sratio=$(awk -v a="$b" -v b="$a" 'BEGIN {printf "%.2f", a / b}')
    result=ok
    awk -v r="$ratio" -v d="$dratio" 'BEGIN {exit !(r > 1.10 || d > 1.10)}' && { result=MISSED; misses=$((misses + 1)); }
    say "Folder page (mailview folder, 50 rows): 50-message folder $f ms, $big_n-message inbox $b ms" \
        "(${ratio}x), its page 1000 $d ms (${dratio}x) (target: flat, within 10 %): $result;" \
        "the $small_n-message folder's page ($small_n rows) $a ms (the inbox's page ${sratio}x of it)"
    say ""
  fi
  say "Figures missed: $misses"
  say ""
fi

# ---------------------------------------------------------------- wrk
if want wrk; then
  # The product's configuration with the baseline added to the programs it
  # serves: for benchmarks only, never for a deployment.
  template=$work/lighttpd-bench.conf.in
  sed 's/(login|deskview|deskfeed|relayset|option|mailview)/(login|deskview|deskfeed|relayset|option|mailview|cgi-baseline)/' \
    "$repo/deploy/lighttpd.conf.in" >"$template"
  grep -q 'cgi-baseline' "$template" || { echo "run-cgi-bench: cannot add the baseline to deploy/lighttpd.conf.in" >&2; exit 1; }
  lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
  started=""
  for _ in 1 2 3 4 5; do
    port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
    bash "$repo/deploy/render-lighttpd-conf.sh" --root "$root" --bindir "$run" --logdir "$work/run" \
      --port "$port" --template "$template" >"$work/lighttpd.conf"
    "$lighttpd" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
    lighttpd_pid=$!
    for _ in $(seq 50); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/cgi-bin/cgi-baseline" 2>/dev/null; then started=1; break; fi
      kill -0 "$lighttpd_pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -n $started ]] && break
    kill "$lighttpd_pid" 2>/dev/null || true; wait "$lighttpd_pid" 2>/dev/null || true; lighttpd_pid=""
  done
  [[ -n $started ]] || { echo "run-cgi-bench: lighttpd did not start" >&2; cat "$work/lighttpd.out" >&2; exit 1; }

  say "## Throughput through lighttpd (wrk, ${wrk_seconds} s, $wrk_threads threads, $wrk_connections connections, 127.0.0.1)"
  say ""
  say "| request | requests/s | ratio to baseline | latency avg | latency max | non-2xx or errors |"
  say "|---|---|---|---|---|---|"
  wrk_cases=("baseline|/cgi-bin/cgi-baseline" "show|/cgi-bin/deskview?cmd=show")
  for c in "${cases[@]}"; do
    IFS='|' read -r name prog query <<<"$c"
    [[ $prog == deskfeed ]] && wrk_cases+=("$name|/cgi-bin/deskfeed?$query")
  done
  base_rps=""
  for c in "${wrk_cases[@]}"; do
    IFS='|' read -r name path <<<"$c"
    res=$(wrk -t "$wrk_threads" -c "$wrk_connections" -d "${wrk_seconds}s" -H "Cookie: $cookie" \
          "http://127.0.0.1:$port$path")
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$res")
    lat_avg=$(awk '$1 == "Latency" {print $2}' <<<"$res")
    lat_max=$(awk '$1 == "Latency" {print $4}' <<<"$res")
    bad=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' <<<"$res")
    [[ -n $base_rps ]] || base_rps=$rps
    ratio=$(awk -v a="$rps" -v b="$base_rps" 'BEGIN {printf "%.2f", a / b}')
    say "| $name | $rps | ${ratio}x | $lat_avg | $lat_max | $bad |"
  done
  say ""
fi

[[ -z $out ]] || cp "$report" "$out"
