#!/usr/bin/env bash
# Installs the Debian packages of the call benchmark's peers: ZeroC Ice and gRPC, whose servers
# and clients `bench_calls` runs beside the project's own calls. Not needed to build or test the
# project; the build leaves the peers out when these packages are missing. Idempotent.
set -euo pipefail

packages=(libzeroc-ice-dev zeroc-ice-compilers libgrpc++-dev protobuf-compiler-grpc)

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
  echo "install-bench-peers: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
