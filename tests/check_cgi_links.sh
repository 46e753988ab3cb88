#!/bin/bash
# The CGI programs start once per request: each may link only the C and C++
# runtime (and the sanitizer runtimes of a sanitizer build), never the
# libraries of other programs (libsodium of the sign-in). The programs
# after --gmime read messages and may also link what GMime needs: in a
# release build libmount and libselinux (GMime and GLib are linked in from
# their static archives), in a sanitizer build GMime and GLib themselves.
# Usage: check_cgi_links.sh PROGRAM... [--gmime PROGRAM...]
set -euo pipefail
allowed='^(libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1|libasan\.so\.[0-9]+|libubsan\.so\.[0-9]+)$'
gmime='^(libmount\.so\.1|libselinux\.so\.1|libgmime-3\.0\.so\.[0-9]+|libgio-2\.0\.so\.0|libgobject-2\.0\.so\.0|libglib-2\.0\.so\.0)$'
status=0
reader=0
for program in "$@"; do
  if [[ $program == --gmime ]]; then reader=1; continue; fi
  needed=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
  while read -r lib; do
    [[ -z $lib || $lib =~ $allowed ]] && continue
    ((reader)) && [[ $lib =~ $gmime ]] && continue
    echo "$(basename "$program") links $lib, which it does not call" >&2
    status=1
  done <<<"$needed"
done
exit $status
