#!/bin/bash
# Writes a lighttpd configuration for the portal programs to standard output.
#
#   render-lighttpd-conf.sh --root DIR --bindir DIR --logdir DIR [--port N]
#                           [--docroot DIR] [--template FILE]
#
# --logdir receives lighttpd's pid file and error log; --docroot defaults to
# an empty "htdocs" directory inside it. Sanitizer options in the environment
# (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) are handed on to the programs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
template=$here/lighttpd.conf.in
port=8080 root="" bindir="" logdir="" docroot=""

usage() { sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --port) port=${2:?}; shift 2 ;;
    --root) root=${2:?}; shift 2 ;;
    --bindir) bindir=${2:?}; shift 2 ;;
    --logdir) logdir=${2:?}; shift 2 ;;
    --docroot) docroot=${2:?}; shift 2 ;;
    --template) template=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "render-lighttpd-conf: unknown argument $1" >&2; usage ;;
  esac
done
[[ -n $root && -n $bindir && -n $logdir ]] || usage
[[ $port =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) || { echo "render-lighttpd-conf: bad port $port" >&2; exit 2; }

# Absolute paths; a path is written inside a double-quoted lighttpd string,
# so quotes, backslashes and control bytes are refused.
abs() { (cd "$1" && pwd); }
check_path() {
  if [[ $1 == *[\"\\\$]* || $1 =~ [[:cntrl:]] ]]; then
    echo "render-lighttpd-conf: unusable path: $1" >&2; exit 2
  fi
}
mkdir -p "$logdir"
root=$(abs "$root"); bindir=$(abs "$bindir"); logdir=$(abs "$logdir")
if [[ -z $docroot ]]; then docroot=$logdir/htdocs; fi
mkdir -p "$docroot"; docroot=$(abs "$docroot")
for p in "$root" "$bindir" "$logdir" "$docroot"; do check_path "$p"; done

extra=""
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  value=${!var:-}
  [[ -n $value ]] || continue
  check_path "$value"
  extra+=", \"$var\" => \"$value\""
done

# Replace with awk: values may hold characters special to sed.
awk -v port="$port" -v root="$root" -v bindir="$bindir" -v docroot="$docroot" \
    -v logdir="$logdir" -v extra="$extra" '
  function subst(line, key, value,   out, i) {
    out = ""
    while ((i = index(line, key)) > 0) {
      out = out substr(line, 1, i - 1) value
      line = substr(line, i + length(key))
    }
    return out line
  }
  {
    line = $0
    line = subst(line, "@PORT@", port)
    line = subst(line, "@ROOT@", root)
    line = subst(line, "@BINDIR@", bindir)
    line = subst(line, "@DOCROOT@", docroot)
    line = subst(line, "@LOGDIR@", logdir)
    line = subst(line, "@EXTRA_ENV@", extra)
    print line
  }' "$template"
