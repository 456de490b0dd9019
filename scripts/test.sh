#!/usr/bin/env bash
# Sets up (what building needs and what the tests add), builds and runs every
# test: a hardened warnings-as-errors build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short fuzzing run.
# Usage: scripts/test.sh [ctest arguments, e.g. -L unit]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Most tests spend their time waiting on peers and windows, not computing:
# twice as many test processes as cores keep the cores busy.
test_jobs=$(( jobs * 2 ))
build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

status=0
# Optimised (the optimiser finds more to warn about), without debug information,
# and hardened as the package is (the tests package this build).
build build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DHALVI_WERROR=ON -DHALVI_HARDEN=ON
ctest --test-dir build -j "$test_jobs" --output-on-failure "$@" || status=1

# Sanitizers: the core and its tests (the shell's WebKit processes are not ours to
# instrument, so neither the shell nor the display tests are built; nor the
# benchmarks). Warnings were checked above; GCC's instrumented builds give false ones.
build build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DHALVI_SANITIZE=ON -DHALVI_BUILD_BENCH=OFF -DHALVI_BUILD_SHELL=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$test_jobs" --output-on-failure -LE display "$@" || status=1

# A short fuzzing run over the input readers (clang, libFuzzer).
bash scripts/fuzz.sh 15 || status=1

exit $status
