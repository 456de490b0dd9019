#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, with apt-get.
#
#   scripts/setup.sh build   what building, packaging and running the program needs
#   scripts/setup.sh         that and what the tests, benchmarks and fuzzers add
#
# Idempotent: packages already present are left alone. Nothing here starts,
# stops or reconfigures a service: the tests start daemons of their own, on
# their own ports and folders, beside any the computer runs.
set -euo pipefail

build_packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config
  # core libraries
  libasio-dev nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev
  libssl-dev libglib2.0-dev libicu-dev libmosquitto-dev libbrotli-dev brotli
  # shell layer
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-dev
  # embedding the window icon
  libpng-dev
  # the Debian package (dpkg-shlibdeps)
  dpkg-dev
  # runtime pieces WebKitGTK needs but does not pull in by itself
  libgl1-mesa-dri fonts-dejavu-core at-spi2-core
  # printing to the computer's printers (lp, lpstat)
  cups-client
)

test_packages=(
  git clang clang-format
  # libFuzzer and the sanitizer runtimes for clang (only recommended by clang)
  libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-gi nodejs
  # real peers for the tests
  mosquitto mosquitto-clients cups cups-bsd
  # display for window tests (WebKitWebDriver drives the program's pages)
  xvfb xauth dbus x11-apps xdotool imagemagick librsvg2-bin openssl webkit2gtk-driver iproute2 util-linux
  # rendering the bundle icons (bundle/make-icons.sh)
  icnsutils
  # checking what is installed and packaged: the desktop entry, the AppStream
  # entry, the package, the hardening of the program, the manual page
  desktop-file-utils appstream lintian devscripts man-db
  # the page-script checks run the pages in jsdom
  node-jsdom
)

case ${1:-all} in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [build]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
exit 0
