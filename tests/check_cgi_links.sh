#!/bin/bash
# The CGI programs start once per request: each may link only the C and C++
# runtime (and the sanitizer runtimes of a sanitizer build), never the
# libraries of other programs (libsodium of the sign-in, GMime of the
# delivery agent). Usage: check_cgi_links.sh PROGRAM...
set -euo pipefail
allowed='^(libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+)$'
status=0
for program in "$@"; do
  needed=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
  while read -r lib; do
    [[ -z $lib || $lib =~ $allowed ]] && continue
    echo "$(basename "$program") links $lib, which it does not call" >&2
    status=1
  done <<<"$needed"
done
exit $status
