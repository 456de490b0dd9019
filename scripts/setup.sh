#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git clang clang-format
  # libFuzzer and the sanitizer runtimes for clang (only recommended by clang)
  libclang-rt-14-dev
  # core libraries
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev
  libssl-dev libglib2.0-dev libicu-dev libmosquitto-dev libbrotli-dev brotli
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-gi nodejs
  # shell layer
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-dev
  # runtime pieces WebKitGTK needs but does not pull in by itself
  libgl1-mesa-dri fonts-dejavu-core at-spi2-core
  # real peers for the tests
  mosquitto mosquitto-clients cups cups-client cups-bsd
  # display for window tests (WebKitWebDriver drives the program's pages)
  xvfb xauth dbus x11-apps xdotool imagemagick librsvg2-bin openssl webkit2gtk-driver iproute2 util-linux
  # rendering the bundle icons (bundle/make-icons.sh) and embedding the window icon
  icnsutils libpng-dev
  # checking the installed desktop entry; building the Debian package (dpkg-shlibdeps)
  desktop-file-utils dpkg-dev
  # the page-script checks run the pages in jsdom
  node-jsdom
)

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

# Packaged services must not be what the tests talk to: they start their own.
for svc in cups mosquitto; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
exit 0
