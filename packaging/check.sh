#!/usr/bin/env bash
# packaging/check.sh <package.deb>: shows the package and runs its life cycle in a scratch root
# (dpkg --root; the maintainer scripts run outside a chroot with DPKG_ROOT set, and the
# dependencies are not installed there, hence the two --force options): install (the unit, the
# documentation and the manual page in place), a changed servers.json and a stored backfill.json,
# an upgrade that must keep both, remove, purge. Lintian must report no error and groff no warning
# on the manual page. The tools (lintian, groff, systemd's units, systemctl and systemd-analyze for
# the maintainer scripts and the unit) are installed when missing (as root); without them it fails.
set -euo pipefail
deb=$(realpath "$1")
source "$(dirname "$0")/../scripts/lib.sh"
install_missing lintian groff-base systemd
for tool in lintian groff systemctl systemd-analyze; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is not installed and could not be" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$root" --add-architecture "$arch"
# systemd's own units, for enabling and verifying the service there.
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
pkg() { dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg.log" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
# Errors fail the check; the warnings that are the design are overridden in the package, with why.
lintian --tag-display-limit 0 --fail-on error "$deb" || fail "lintian reports errors"

# The next version: the same files under a higher version number.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: \(.*\)$/Version: \1+1/' "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$work/next.deb" >/dev/null

pkg -i "$deb"
# --man=no: man(1) would look for the manual page outside the scratch root.
systemd-analyze verify --man=no --root="$root" zelvo-user-app.service || fail "the unit does not verify"
grep -qx 'Documentation=man:zelvo-user-app(8)' "$root/lib/systemd/system/zelvo-user-app.service" || fail "the unit names no manual page"
doc=$root/usr/share/doc/zelvo-user-app
for f in copyright changelog.gz README.Debian examples/servers.json; do
  [ -s "$doc/$f" ] || fail "no $f in /usr/share/doc/zelvo-user-app"
done
page=$root/usr/share/man/man8/zelvo-user-app.8.gz
[ -s "$page" ] || fail "no manual page"
[ -z "$(zcat "$page" | groff -man -z -ww 2>&1)" ] || fail "the manual page has warnings"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zelvo-user-app.service" ] || fail "not enabled"
[ "$(readlink "$root/opt/zelvo/config")" = /etc/zelvo-user-app ] || fail "no config link"

echo '{"mqttServers":[]}' > "$root/etc/zelvo-user-app/servers.json"
mkdir -p "$root/opt/zelvo/zelvo_history/data"
echo '[{"report":1}]' > "$root/opt/zelvo/zelvo_history/data/backfill.json"
pkg -i "$work/next.deb" </dev/null
[ "$(cat "$root/etc/zelvo-user-app/servers.json")" = '{"mqttServers":[]}' ] || fail "upgrade replaced servers.json"
[ "$(cat "$root/opt/zelvo/zelvo_history/data/backfill.json")" = '[{"report":1}]' ] || fail "upgrade lost backfill.json"

pkg -r zelvo-user-app
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/zelvo-user-app.service" ] || fail "still enabled after removal"
[ ! -e "$root/opt/zelvo/zelvo-user-app" ] || fail "program left after removal"
[ -f "$root/opt/zelvo/zelvo_history/data/backfill.json" ] || fail "removal lost backfill.json"
[ -f "$root/etc/zelvo-user-app/servers.json" ] || fail "removal lost servers.json"

pkg -P zelvo-user-app
[ ! -e "$root/opt/zelvo" ] && [ ! -e "$root/etc/zelvo-user-app" ] || fail "purge left files"
echo "PASS: lintian, the manual page, install, upgrade keeping servers.json and backfill.json, remove, purge"
