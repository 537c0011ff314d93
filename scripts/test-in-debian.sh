#!/usr/bin/env bash
# scripts/test-in-debian.sh [release] [command...]
# Builds and tests this tree on another Debian release, as on a fresh machine of it: makes a new
# root of that release (default trixie, Debian 13) with mmdebstrap from the Debian mirror this
# machine's own apt sources name, copies the tree's files into it (what git tracks and what it
# does not ignore: a clean clone's files, with the uncommitted changes), and runs the command
# there as root (default: the optimised gateway's build and version banner, then the whole test
# suite), in a mount namespace of its own so that nothing it mounts outlives it. The root is
# removed afterwards; nothing is cached from one run to the next, so a missing install step
# fails here as on a new machine. Needs root; installs mmdebstrap when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
release=${1:-trixie}
shift || true
if [ $# -eq 0 ]; then
  set -- bash -c 'bash scripts/demo.sh --version && bash scripts/test.sh'
fi
[ "$(id -u)" -eq 0 ] || { echo "test-in-debian: run as root" >&2; exit 1; }
if ! command -v mmdebstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends mmdebstrap >/dev/null ||
    { apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends mmdebstrap >/dev/null; }
fi

# The machine's own mirrors: the Debian archive and, when named, its security archive.
uris=$( { cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n'
          cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p'
        } | sed 's:/*$::' | awk 'NF && !seen[$0]++' || true)
mirror=$(grep -E '/debian$' <<<"$uris" | head -1 || true)
security=$(grep -E '/debian-security$' <<<"$uris" | head -1 || true)
[ -n "$mirror" ] || { echo "test-in-debian: no Debian mirror in this machine's apt sources" >&2; exit 1; }
sources=("deb $mirror $release main" "deb $mirror $release-updates main")
[ -z "$security" ] || sources+=("deb $security $release-security main")

work=$(mktemp -d "${TMPDIR:-/tmp}/travine-$release.XXXXXX")
cleanup() { rm -rf --one-file-system "$work"; }
trap cleanup EXIT
root=$work/root
echo "test-in-debian: a new $release root from $mirror"
mmdebstrap --quiet --variant=apt --include=ca-certificates "$release" "$root" "${sources[@]}"
# What a new machine has and the bare root lacks: the loopback names and its own (the root
# shares this machine's host name).
printf '%s\n' "127.0.0.1 localhost" "::1 localhost ip6-localhost ip6-loopback" \
  "127.0.1.1 $(hostname)" >"$root/etc/hosts"
mkdir -p "$root/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -C "$root/src" -xf -
echo "test-in-debian: $(cat "$root/etc/debian_version") root ready; running: $*"

# A private mount namespace: /proc, /sys and /dev for the root go when the command ends.
unshare --mount --propagation private -- bash -s "$root" "$@" <<'INSIDE'
set -euo pipefail
root=$1
shift
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 ${CI:+CI=$CI} bash -c 'cd /src && exec "$@"' _ "$@"
INSIDE
