#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, or only the packages
# named on its command line.
# Idempotent: when every package is present it touches nothing.
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  cmake g++ make pkg-config python3
  openssl libssl-dev
  libwebsocketpp-dev libboost-dev libboost-program-options-dev
  libboost-filesystem-dev libboost-regex-dev libboost-system-dev
  liblog4cxx-dev libcppunit-dev
  libbenchmark-dev libjsoncpp-dev rapidjson-dev socat
  clang libclang-rt-14-dev clang-format
  python3-websockets
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
