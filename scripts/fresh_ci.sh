#!/usr/bin/env bash
# scripts/fresh_ci.sh ROOTFS [COMMAND...]: runs .ci/run (or COMMAND) on a clean clone of this
# repository's HEAD inside ROOTFS, a Debian 12 root filesystem with nothing of this machine's
# packages, so that a set-up that works here only because an older one left a package behind
# fails there. Without ROOTFS/etc/debian_version it is made first with mmdebstrap (minbase plus git
# and ca-certificates, as a CI machine that clones the repository has). As root; the mounts live
# in a mount namespace of their own and go with it.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 ROOTFS [COMMAND...]" >&2; exit 2; }
root=$(realpath -m "$1")
shift
cd "$(dirname "$0")/.."
source scripts/lib.sh

if [ ! -f "$root/etc/debian_version" ]; then
  install_missing mmdebstrap
  mmdebstrap --variant=minbase --include=ca-certificates,git bookworm "$root" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
fi
rm -rf "$root/root/ci"
git clone -q . "$root/root/ci"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No package owns it: the installer or a container runtime writes it, and the tests name localhost.
[ -f "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(.ci/run)
exec unshare --mount --fork -- sh -c '
  root=$1; shift
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    sh -c "cd /root/ci && exec \"\$@\"" sh "$@"
' sh "$root" "${command[@]}"
