#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are there.
# With --fuzz (or TRAVINE_FUZZ=1) also the compiler of the fuzz targets: clang 16 and its
# libFuzzer and sanitizer runtimes (clang 14 cannot build the program's C++20).
set -euo pipefail
packages=(g++ make cmake libboost1.81-dev nlohmann-json3-dev libssl-dev libmimalloc-dev openssl libgtest-dev libgmock-dev curl)
if [ "${1:-}" = "--fuzz" ] || [ "${TRAVINE_FUZZ:-0}" = "1" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
