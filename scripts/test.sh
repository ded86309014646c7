#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources, builds and runs
# every test: optimised, then under AddressSanitizer +
# UndefinedBehaviorSanitizer, then each fuzz harness for a few seconds over
# its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
echo "== format check"
scripts/format-check.sh
for flavour in release asan; do
  echo "== build and test: $flavour"
  scripts/build.sh "$flavour"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs"
done
echo "== fuzz smoke run"
scripts/build.sh fuzz
scripts/fuzz.sh 5
