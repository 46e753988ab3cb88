#!/bin/bash
# Builds the sanitizer build and runs every test: unit, CGI, fuzz replay,
# end-to-end through lighttpd and the browser tests in headless Chromium;
# then the same tests but the fuzz replay on the release build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup-deps.sh
cmake --preset asan
cmake --build --preset asan -j2
# Tests make their own temporary roots and pick free ports, so two can run at once.
ctest --preset asan -j2 --timeout 300

# The release build as operators install it (the portal programs linked
# wholly static): every test again except the fuzz replay, which the
# sanitizer build has done.
cmake --preset default
cmake --build --preset default -j2
ctest --preset default -j2 --timeout 300 -LE fuzz
