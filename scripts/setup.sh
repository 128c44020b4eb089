#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, then configures and builds.
# Idempotent: with everything present it only runs an incremental build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config git
  libspdlog-dev libfmt-dev libcpp-httplib-dev nlohmann-json3-dev libsimpleini-dev zlib1g-dev
  libgtest-dev libgmock-dev libarchive-dev libsystemd-dev
  curl socat procps python3 lrzsz iproute2
  libpaho-mqttpp-dev libpaho-mqtt-dev mosquitto mosquitto-clients python3-pyftpdlib openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-}
fi
cmake --build "$build"
