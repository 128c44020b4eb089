#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then configures and builds.
# Idempotent: with everything present it only runs an incremental build.
# `--armhf` cross-builds for ARMv7 into build-armhf/ instead; `--deb` then also
# makes the Debian package in the build directory, built with the flags of dpkg-buildflags.
# What either needs is installed only when asked.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=
deb=
for a in "$@"; do
  case $a in
    --armhf) arch=armhf ;;
    --deb) deb=1 ;;
    *) echo "usage: $0 [--armhf] [--deb]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config git
  libspdlog-dev libfmt-dev libcpp-httplib-dev nlohmann-json3-dev libsimpleini-dev zlib1g-dev
  libgtest-dev libgmock-dev libarchive-dev libssl-dev
  curl socat procps python3 lrzsz iproute2
  libpaho-mqttpp-dev libpaho-mqtt-dev mosquitto mosquitto-clients python3-pyftpdlib openssl
)

if [ "$arch" = armhf ]; then
  # The target's copy of every library above ("Multi-Arch: same", co-installed with the amd64
  # one), the cross compiler and the emulator the armhf tests run through. cpp-httplib serves
  # only the native benchmark.
  for p in "${packages[@]}"; do
    [[ $p == lib*-dev && $p != libcpp-httplib-dev ]] && packages+=("$p:armhf")
  done
  packages+=(crossbuild-essential-armhf qemu-user-static pkgconf:armhf)
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
fi
# CPack's DEB generator: dpkg-shlibdeps and file.
[ -n "$deb" ] && packages+=(dpkg-dev file)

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
