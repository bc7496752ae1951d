#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # core and server
  libboost1.81-dev libboost-url1.81-dev libhowardhinnant-date-dev libicu-dev libssl-dev
  libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev nlohmann-json3-dev libtbb-dev
  zlib1g-dev libbrotli-dev uuid-dev libjemalloc-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libre2-dev libnotify-dev
  libgl1-mesa-dri libegl-mesa0 fonts-dejavu-core xvfb xauth dbus x11-utils xdotool lsof
  openbox procps util-linux iproute2 libxtst-dev
  # tests and benchmarks; clang-16 builds the libFuzzer targets
  nodejs wrk nginx-light python3 curl clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
