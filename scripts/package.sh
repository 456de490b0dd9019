#!/usr/bin/env bash
# Builds the program and its Debian package, build-package/halvi-desktop_<version>_<arch>.deb,
# which installs under /usr. Install it with: sudo apt install ./build-package/halvi-desktop_*.deb
# Installs only what building needs, none of the tests' tools and peers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DHALVI_HARDEN=ON -DHALVI_BUILD_TESTS=OFF -DHALVI_BUILD_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)" --target halvi-desktop
cpack -G DEB --config build-package/CPackConfig.cmake -B build-package
