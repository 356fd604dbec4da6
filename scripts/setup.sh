#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Quick when everything is already there: it only asks dpkg what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ make pkg-config git zip unzip
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libgit2-dev libicu-dev
  libssl-dev libzip-dev libarchive-dev libgumbo-dev libfmt-dev libspdlog-dev
  libgtest-dev libgmock-dev zlib1g-dev chromium python3 openssl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end packages: only when the lock file changed since the last install.
if [ ! -f frontend/node_modules/.package-lock.json ] ||
   [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
