#!/usr/bin/env bash
# A Debian 12 root with systemd, made once by debootstrap and kept: the
# package's dependencies are installed into it here, since the container
# that boots it has no network. Made again only when the list of packages
# it must hold changes.
#
#   debian_root.sh ROOT DEB
set -euo pipefail
root=$1 deb=$2
mirror=${TARNWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The deb's Depends by name (the first of alternatives, no versions), and
# what the test itself runs in the container.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$')
packages=$(printf '%s\n' systemd systemd-sysv dbus iproute2 procps unbound bind9-dnsutils logrotate nftables $depends | sort -u | paste -sd, -)
if [[ -f $root/.packages && $(cat "$root/.packages") == "$packages" ]]; then
  exit 0
fi

echo "making the Debian 12 root in $root from $mirror (once; it is kept)"
if ! timeout 20 bash -c "exec 3<>/dev/tcp/$(sed -E 's|^[a-z]+://([^/:]+).*|\1|' <<< "$mirror")/80" 2>/dev/null; then
  echo "FAIL: the Debian archive $mirror cannot be reached, so the Debian 12 root for the systemd test cannot be made" \
    "(TARNWICK_SKIP_SYSTEMD=1 skips this test)"
  exit 1
fi
rm -rf "$root" "$root.new"
mkdir -p "$(dirname "$root")"
if ! debootstrap --variant=minbase --include="$packages" bookworm "$root.new" "$mirror" >"$root.log" 2>&1; then
  tail -n 20 "$root.log"
  echo "FAIL: debootstrap of bookworm from $mirror failed (log: $root.log)"
  rm -rf "$root.new"
  exit 1
fi
# The downloaded archives are not needed again.
rm -f "$root.new"/var/cache/apt/archives/*.deb
echo "$packages" > "$root.new/.packages"
mv "$root.new" "$root"
