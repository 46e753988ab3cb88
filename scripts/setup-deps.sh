#!/bin/bash
# Installs everything that building, testing and running the demo need:
# Debian packages (apt-get, only when something is missing) and the Node
# packages of the browser tests (npm ci from package-lock.json, only when
# node_modules is missing or older than the lock file). Safe to run again.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export DEBIAN_FRONTEND=noninteractive
# The browser tests drive the system's Chromium; never fetch a browser build.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

# "package" or "package:command": a package that brings a command counts as
# present when the command is on PATH (Node.js may come from elsewhere than
# Debian, with its own npm).
wanted=(
  cmake:cmake g++:g++ make:make clang:clang lld:ld.lld
  libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev libgmime-3.0-dev
  lighttpd:lighttpd chromium:chromium nodejs:node npm:npm
  hyperfine:hyperfine wrk:wrk curl:curl time:/usr/bin/time strace:strace
)

missing=()
for item in "${wanted[@]}"; do
  pkg=${item%%:*}
  cmd=""
  [[ $item == *:* ]] && cmd=${item#*:}
  if [[ -n $cmd ]] && command -v "$cmd" >/dev/null 2>&1; then
    continue
  fi
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    continue
  fi
  missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup-deps: installing ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "setup-deps: missing packages (${missing[*]}) and not root; install them and retry" >&2
    exit 1
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node packages: reinstall when the lock file changed since the last npm ci.
stamp=node_modules/.setup-deps-lock
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -d node_modules || ! -f $stamp || $(cat "$stamp") != "$lock_sum" ]]; then
  echo "setup-deps: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >"$stamp"
fi
