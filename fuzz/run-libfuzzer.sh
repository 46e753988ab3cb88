#!/bin/bash
# Long local fuzzing runs with clang's libFuzzer, under AddressSanitizer and
# UndefinedBehaviorSanitizer, with coverage of the libraries too.
#
#   fuzz/run-libfuzzer.sh [--seconds N] [--build DIR] [TARGET...]
#
# Builds the fuzz targets in DIR (default build-fuzz) with clang and
# WEBMAIL_LIBFUZZER=ON, then runs each TARGET (default: every target of
# fuzz/targets.cmake) for N seconds (default 600). New inputs go to
# DIR/fuzz-corpus/<target> (the committed corpus in fuzz/corpus/ is read,
# never written); crashes to DIR/crashes/<target>-*. Exits 1 when any target
# found a crash. Worth committing: a small crashing input, once fixed, into
# fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=600
build=build-fuzz
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --build) build=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-libfuzzer: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] || { echo "run-libfuzzer: --seconds needs a number" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "run-libfuzzer: clang is missing (scripts/setup-deps.sh)" >&2; exit 1; }
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^webmail_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' fuzz/targets.cmake)
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBMAIL_SANITIZE=ON \
  -DWEBMAIL_LIBFUZZER=ON -DWEBMAIL_BENCH=OFF -DWEBMAIL_FUZZ_SECONDS="$seconds" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

mkdir -p "$build/crashes"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$t"
  echo "run-libfuzzer: $t for ${seconds}s"
  if ! "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/crashes/$t-" "$build/fuzz-corpus/$t" "fuzz/corpus/$t" \
       >"$build/crashes/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 30 "$build/crashes/$t.log" >&2
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/crashes/$t.log" | tr '\n' ' '; echo
  fi
done
if ((${#failed[@]})); then
  echo "run-libfuzzer: crashes in ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
echo "run-libfuzzer: no crash in ${#targets[@]} targets"
