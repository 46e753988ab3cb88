#!/bin/bash
# Writes cmake/hot-functions.txt: the functions that the wholly static CGI
# programs (deskfeed, deskview, mailview) run for the requests of the
# benchmark, in the order in which the linker is to lay them out.
#
#   scripts/order-functions.sh [--bindir DIR] [--root DIR] [--out FILE]
#
# --bindir  the built programs (default: build/bin of the default preset)
# --root    a data root filled by bench/run-cgi-bench.sh (default:
#           <bindir>/../bench-root; run the benchmark once first)
# --out     the list to write (default: cmake/hot-functions.txt)
#
# Each request runs once under callgrind (package valgrind), which names
# every function it enters. The list holds first the start-up of the C
# library (with the resolvers that choose among its string functions, and
# the variants chosen on processors with AVX-512), then the functions that
# every request runs, then for each request in turn those not listed yet
# (by name, so that the list changes only where the code does).
# A program then maps a few contiguous pieces of its code at each start
# instead of nearly all of it. Regenerate the list when request paths change
# much; names it lists that a program lacks are passed over by the linker.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
bindir=$repo/build/bin
root=""
out=$repo/cmake/hot-functions.txt
while (($#)); do
  case $1 in
    --bindir) bindir=${2:?}; shift 2 ;;
    --root) root=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    *) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null 2>&1 || { echo "order-functions: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
[[ -n $root ]] || root=$bindir/../bench-root
[[ -d $root/usr/large ]] || { echo "order-functions: $root has no benchmark account; run bench/run-cgi-bench.sh first" >&2; exit 1; }
export WEBMAIL_ROOT=$(cd "$root" && pwd)
admin=$bindir/webmail-admin

work=$(mktemp -d "${TMPDIR:-/tmp}/webmail-order-XXXXXX")
trap 'rm -rf "$work"' EXIT

cookie=$("$admin" session open large | head -n 1)
export GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET SERVER_SOFTWARE=bench
export SERVER_NAME=127.0.0.1 SERVER_ADDR=127.0.0.1 SERVER_PORT=80 REMOTE_ADDR=127.0.0.1 REMOTE_PORT=40000
export HTTP_HOST=127.0.0.1 HTTP_COOKIE=$cookie

# The requests, the bare start of a signed-in request first.
cases=("deskfeed|cmd=none")
for m in forward alllogininfo capacity calendar_today allmboxinfo adbrank announceboard; do
  cases+=("deskfeed|cmd=$m")
done
cases+=("deskfeed|cmd=msg_list&mbox=@&num=6" "deskview|cmd=show")
id=$(QUERY_STRING='cmd=msg_list&mbox=@.read100k&num=1&bfolder=0' "$bindir/deskfeed" |
     sed -n 's/.*data-msgid="\([0-9A-F]\{16\}\)".*/\1/p' | head -n 1)
cases+=("mailview|cmd=folder&mbox=@")
[[ -n $id ]] && cases+=("mailview|cmd=read&mbox=@.read100k&id=$id" "mailview|cmd=html&mbox=@.read100k&id=$id")

: >"$work/listed"
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r prog query <<<"$c"
  n=$((n + 1))
  # The template forms are kept after the first request; the second one is
  # the request as it usually runs.
  QUERY_STRING=$query "$bindir/$prog" >/dev/null 2>&1 || true
  QUERY_STRING=$query valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/case.$n" \
    "$bindir/$prog" >/dev/null 2>"$work/valgrind.$n" || true
  # One name a line.
  sed -n 's/^c\{0,1\}fn=([0-9]*) \(.*\)$/\1/p' "$work/case.$n" | sed "s/'[0-9]*\$//" |
    grep -v -e '^0x' -e '^(below main)' | awk '!seen[$0]++' >"$work/names.$n"
  echo "order-functions: $prog?$query: $(wc -l <"$work/names.$n") functions" >&2
done

{
  echo "# Functions of the static CGI programs in the order the linker lays them out"
  echo "# (lld --symbol-ordering-file). Written by scripts/order-functions.sh."
  # The C library's start, which every program runs before main.
  # (callgrind does not name the locks it stands in for).
  printf '%s\n' _start __libc_start_main __libc_start_main_impl __libc_start_call_main frame_dummy \
    register_tm_clones deregister_tm_clones __do_global_dtors_aux __pthread_mutex_lock __pthread_mutex_unlock
  nm "$bindir/deskfeed" | awk '{print $NF}' | grep -E '_ifunc$' | sort -u
  # The string functions the resolvers choose on processors with AVX-512.
  nm "$bindir/deskfeed" "$bindir/deskview" "$bindir/mailview" 2>/dev/null | awk '{print $NF}' |
    grep -E '^__(mem|str|stp|wmem|wcs|rawmem)[a-z]*_(avx512|evex)' | sort -u
  # What every request runs, then each request's own.
  awk -v n="$n" 'FNR == 1 {f++} {count[$0]++} END {for (k in count) if (count[k] == n) print k}' "$work"/names.* | sort
  for ((i = 1; i <= n; i++)); do
    awk -v listed="$work/listed" 'FILENAME == listed {seen[$0] = 1; next} !seen[$0]' "$work/listed" "$work/names.$i" | sort
    sort -u "$work/listed" "$work/names.$i" -o "$work/listed"
  done
} | awk '/^#/ || !seen[$0]++' >"$work/list"
mv "$work/list" "$out"
echo "order-functions: wrote $out ($(grep -vc '^#' "$out") names)" >&2
