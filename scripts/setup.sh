#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then configures and builds.
# Idempotent: with everything present it only runs an incremental build.
# `--armhf` cross-builds for ARMv7 into build-armhf/ instead; `--deb` then also
# makes the Debian package in the build directory, built with the flags of dpkg-buildflags.
# What either needs is installed only when asked. `--list` prints the packages it would install
# (with the other options' additions) and does nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=
deb=
list=
for a in "$@"; do
  case $a in
    --armhf) arch=armhf ;;
    --deb) deb=1 ;;
    --list) list=1 ;;
    *) echo "usage: $0 [--armhf] [--deb] [--list]" >&2; exit 2 ;;
  esac
done

# Libraries the program and its tests build against; the armhf build needs the target's copy of each.
libraries=(
  libspdlog-dev libfmt-dev libsimpleini-dev zlib1g-dev libgtest-dev libgmock-dev libarchive-dev
  libssl-dev libpaho-mqttpp-dev libpaho-mqtt-dev
)
packages=(
  g++ cmake ninja-build pkg-config git nlohmann-json3-dev "${libraries[@]}"
  libcpp-httplib-dev
  curl socat procps python3 lrzsz iproute2
  mosquitto mosquitto-clients python3-pyftpdlib openssl
)

if [ "$arch" = armhf ]; then
  # The target's copies ("Multi-Arch: same", co-installed with the amd64 ones), the cross compiler
  # and the emulator the armhf tests run through. cpp-httplib serves only the native benchmark;
  # nlohmann-json is architecture-independent.
  packages+=("${libraries[@]/%/:armhf}" crossbuild-essential-armhf qemu-user-static pkgconf:armhf)
fi
# CPack's DEB generator (dpkg-shlibdeps and file) and the package's check (lintian, groff, systemd).
[ -n "$deb" ] && packages+=(dpkg-dev file lintian groff-base systemd)
if [ -n "$list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
if [ "$arch" = armhf ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
fi

source scripts/lib.sh
install_missing "${packages[@]}"

if [ "$arch" = armhf ]; then
  build=${BUILD_DIR:-build-armhf}
  toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake)
else
  build=${BUILD_DIR:-build}
  toolchain=()
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja "${toolchain[@]}" ${CMAKE_ARGS:-}
fi
# The package is built with the distribution's flags (hardening); the build directory keeps them.
if [ -n "$deb" ]; then
  cmake -S . -B "$build" -DZELVO_DEB_BUILDFLAGS=ON >/dev/null
fi
cmake --build "$build"
if [ -n "$deb" ]; then
  (cd "$build" && cpack)
fi
