#!/usr/bin/env bash
# Sets up, builds and starts the program. Arguments go to the program.
# Installs only what building and running need, and builds the program alone,
# as the package does and in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DHALVI_HARDEN=ON -DHALVI_BUILD_TESTS=OFF -DHALVI_BUILD_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)" --target halvi-desktop
exec ./build-package/src/shell/halvi-desktop "$@"
