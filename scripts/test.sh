#!/bin/bash
# Builds the sanitizer build and runs every test: unit, CGI, fuzz replay,
# end-to-end through lighttpd and the browser tests in headless Chromium.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup-deps.sh
cmake --preset asan
cmake --build --preset asan -j2
# Tests make their own temporary roots and pick free ports, so two can run at once.
ctest --preset asan -j2 --timeout 300
