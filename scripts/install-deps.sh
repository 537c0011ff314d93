#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are there.
# Debian 12 (bookworm) and 13 (trixie) are supported: each takes its own release's packages,
# picked by what its archive offers (Boost 1.81 is a versioned package on 12, the default
# Boost 1.83 on 13; mimalloc 2 on 12, 3 on 13).
# With --fuzz (or TRAVINE_FUZZ=1) also the compiler of the fuzz targets: the newest clang the
# release has (16 on 12, 19 on 13) with its libFuzzer and sanitizer runtimes (clang 14 cannot
# build the program's C++20); scripts/fuzz.sh and scripts/test.sh take the newest one there.
set -euo pipefail
cd "$(dirname "$0")/.."

# The first package of each list that the archive offers (apt-cache needs the package lists).
available() {
  local p
  for p in "$@"; do
    if [ -n "$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '(none)')" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

fuzz=0
if [ "${1:-}" = "--fuzz" ] || [ "${TRAVINE_FUZZ:-0}" = "1" ]; then fuzz=1; fi

# Installed already: the choice that is there stands, without the package lists.
boost=""
if [ -e /usr/include/boost/version.hpp ] &&
   [ "$(sed -n 's/^#define BOOST_VERSION \([0-9]*\)$/\1/p' /usr/include/boost/version.hpp)" -ge 108100 ]; then
  boost=installed
fi
clang=""
if [ "$fuzz" = 1 ]; then
  for v in 19 18 17 16; do
    if installed "clang-$v" && installed "libclang-rt-$v-dev"; then clang=$v; break; fi
  done
fi

fixed=(g++ make cmake nlohmann-json3-dev libssl-dev libmimalloc-dev openssl libgtest-dev libgmock-dev curl)
missing=()
for p in "${fixed[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -eq 0 ] && [ -n "$boost" ] && { [ "$fuzz" = 0 ] || [ -n "$clang" ]; }; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ -n "$boost" ] || missing+=("Boost 1.81 or later")
  [ "$fuzz" = 0 ] || [ -n "$clang" ] || missing+=("clang 16 or later")
  echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Another install on this machine may hold the package lock for a while: wait for it, not fail.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -qq
if [ -z "$boost" ]; then
  # Boost 1.81 or later: 12's default Boost is 1.74, so its 1.81 comes by name.
  boost=$(available libboost1.81-dev libboost1.83-dev libboost-dev) ||
    { echo "install-deps: no Boost 1.81 or later in this release's archive" >&2; exit 1; }
  missing+=("$boost")
fi
if [ "$fuzz" = 1 ] && [ -z "$clang" ]; then
  for v in 19 18 17 16; do
    if available "clang-$v" >/dev/null && available "libclang-rt-$v-dev" >/dev/null; then clang=$v; break; fi
  done
  [ -n "$clang" ] || { echo "install-deps: no clang 16 or later in this release's archive" >&2; exit 1; }
  missing+=("clang-$clang" "libclang-rt-$clang-dev")
fi
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
