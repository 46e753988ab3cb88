#!/bin/bash
# The layers go one way (docs/architecture.md):
#
#   platform core and accounts  <-  mail store and charsets  <-  data
#   libraries (lib/*)  <-  modules  <-  programs (portal/, feed/, relay/, mailview/,
#   the sign-in and option pages)
#
# with the web side of the platform (request, form variables, templates)
# used only by modules and programs. This check fails on a forbidden edge:
#   - in the sources: an #include that reaches up or sideways;
#   - in the build: an operator tool that carries request or template code.
# Usage: check_layers.sh SOURCE_DIR [WEBMAIL_ADMIN WEBMAIL_DELIVER]
set -uo pipefail
src=${1:?source directory}
shift
status=0

# The platform's web headers: what a request or a template needs.
web='platform/(cgi|request|oml|output)\.h'

# forbid DIR REGEX WHY: no file under DIR may include a header matching REGEX.
forbid() {
  local dir=$1 pattern=$2 why=$3
  [[ -d $src/$dir ]] || return 0
  local hits
  hits=$(grep -rnE --include='*.cpp' --include='*.h' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)\"" \
         "$src/$dir" 2>/dev/null)
  if [[ -n $hits ]]; then
    while IFS= read -r hit; do
      echo "layer: ${hit#"$src"/}: $why" >&2
    done <<<"$hits"
    status=1
  fi
}

# Platform data parts: no request, no template.
for f in root mstr files file_update log config users privilege session password folder mbx charset \
         charset_tables charset_iconv login_record quota time_text; do
  for file in "$src/platform/src/$f.cpp"; do
    [[ -f $file ]] || continue
    if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($web)\"" "$file" >/dev/null; then
      grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($web)\"" "$file" |
        sed "s|^|layer: platform/src/$f.cpp:|; s|\$|: platform data code includes the web side|" >&2
      status=1
    fi
  done
done
for h in root mstr files log config users privilege session password folder mbx charset \
         be_record mail_format status login_record quota time_text; do
  file="$src/platform/include/platform/$h.h"
  [[ -f $file ]] || continue
  if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($web)\"" "$file" >/dev/null; then
    echo "layer: platform/include/platform/$h.h: platform data header includes the web side" >&2
    status=1
  fi
done

# Data libraries: no web side, nothing above them.
for lib in "$src"/lib/*/; do
  name=lib/$(basename "$lib")
  forbid "$name" "$web" "a data library includes the web side (request, form or template)"
  forbid "$name" "(modules|portal|feed|relay|mailview)/.*" "a data library includes a module or a program"
done
# Modules: below the programs.
forbid modules "(portal|feed|relay|mailview)/.*" "a module includes a program"
# Programs: none includes another.
forbid portal "(feed|relay|mailview)/.*" "a program includes another program"
forbid feed "(portal|relay|mailview)/.*" "a program includes another program"
forbid relay "(portal|feed|modules|mailview)/.*" "a program includes another program or the portal modules"
forbid mailview "(portal|feed|relay)/.*" "a program includes another program"
# Operator tools: files only.
forbid tools "$web" "an operator tool includes the web side"
forbid tools "(modules|portal|feed|relay|mailview)/.*" "an operator tool includes a program"

# Built operator tools: no request or template code linked in.
for program in "$@"; do
  if nm -C "$program" 2>/dev/null | grep -E ' [TtWw] (MCGI_|OML_Init|OML_Execute|user_login|form_setdefault|deskview_main|deskfeed_main)' >/dev/null; then
    echo "layer: $(basename "$program") links request or template code" >&2
    status=1
  fi
done

[[ $status == 0 ]] && echo "layers: no forbidden edge"
exit $status
