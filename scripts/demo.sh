#!/bin/bash
# Builds the programs and runs the web-mail portal locally:
#   http://127.0.0.1:${PORT:-8080}/   user "demo", password "demo"
# The data root is ./demo-root (kept between runs). Ctrl-C stops the server.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo=$PWD
port=${PORT:-8080}

bash scripts/setup-deps.sh
cmake --preset default
cmake --build --preset default -j2

bin=$repo/build/bin
export WEBMAIL_ROOT=$repo/demo-root
mkdir -p "$WEBMAIL_ROOT"
# init keeps whatever exists, so the demo's data survives a restart; the
# shipped templates and static files (style sheets, script, icon) are put in
# afresh, so the demo shows the pages of this tree.
"$bin/webmail-admin" init --update-templates >/dev/null
# The demo shows the login log panel's list of unusual sign-ins.
sed -i 's/^SPS_LOGIN_LOG_DIAGNOSIS_UI=0$/SPS_LOGIN_LOG_DIAGNOSIS_UI=1/' "$WEBMAIL_ROOT/etc/qmxapp.conf"
# The demo account and its sample data are made once; later runs reuse them.
if ! "$bin/webmail-admin" user show demo >/dev/null 2>&1; then
  printf 'demo\n' | "$bin/webmail-admin" user add demo --password-stdin
  if "$bin/webmail-admin" demo-seed --help >/dev/null 2>&1; then
    "$bin/webmail-admin" demo-seed demo
  fi
fi

run=$WEBMAIL_ROOT/tmp/lighttpd
mkdir -p "$run"
bash deploy/render-lighttpd-conf.sh --root "$WEBMAIL_ROOT" --bindir "$bin" --logdir "$run" \
  --port "$port" >"$run/lighttpd.conf"
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
"$lighttpd" -tt -f "$run/lighttpd.conf"

cat <<MSG

  Web mail is running. Open:  http://127.0.0.1:$port/
  Sign in as user "demo" with password "demo".
  Data root: $WEBMAIL_ROOT   Server log: $run/lighttpd-error.log
  Press Ctrl-C to stop.

MSG
exec "$lighttpd" -D -f "$run/lighttpd.conf"
