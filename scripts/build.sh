#!/usr/bin/env bash
# Builds one flavour into build/<flavour>:
#   release (default)  optimised
#   asan               AddressSanitizer + UndefinedBehaviorSanitizer
#   fuzz               clang with the libFuzzer harnesses
#   bench              optimised with the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=$(nproc)
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKL_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_FUZZ=ON -DKL_TESTS=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
                 "-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined") ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DKL_BENCH=ON -DKL_TESTS=OFF) ;;
  *) echo "usage: $0 [release|asan|fuzz|bench]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$jobs"
