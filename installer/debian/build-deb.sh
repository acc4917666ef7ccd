#!/bin/sh
# build-deb.sh <agent binary> <version> <unit template> <stage dir> <out.deb>
# Stages the package tree (stripped program, the unit rendered for
# /usr/bin, the service's system user, documentation, maintainer scripts)
# and builds it with dpkg-deb.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
agent=$1 version=$2 template=$3 stage=$4 out=$5
pkg=tovrin-print-agent
umask 022

rm -rf "$stage"
mkdir -p "$stage/root/DEBIAN" "$stage/root/usr/bin" "$stage/root/lib/systemd/system" \
  "$stage/root/usr/lib/sysusers.d" "$stage/root/usr/share/doc/$pkg" "$stage/root/usr/share/man/man8" \
  "$stage/shlibs/debian"
root=$stage/root

install -m 0755 "$agent" "$root/usr/bin/$pkg"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$pkg"
sed "s|@PROGRAM@|/usr/bin/$pkg|" "$template" >"$root/lib/systemd/system/$pkg.service"
chmod 0644 "$root/lib/systemd/system/$pkg.service"
install -m 0644 "$here/sysusers.conf" "$root/usr/lib/sysusers.d/$pkg.conf"

install -m 0644 "$here/copyright" "$root/usr/share/doc/$pkg/copyright"
# A native package's changelog, dated by the last commit (reproducible).
when=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}
{
  printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$pkg" "$version" "$version"
  printf ' -- Tovrin <support@tovrin.example>  %s\n' "$(LC_ALL=C date -u -R -d "@$when")"
} | gzip -9n >"$root/usr/share/doc/$pkg/changelog.gz"
gzip -9n <"$here/$pkg.8" >"$root/usr/share/man/man8/$pkg.8.gz"
find "$root" -exec touch -h -d "@$when" {} +

for script in postinst prerm postrm; do
  install -m 0755 "$here/$script" "$root/DEBIAN/$script"
done
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/$pkg" | sed -n 's/^shlibs:Depends=//p')
# The program opens libcups.so.2, libcurl.so.4 and libcrypto.so.3 at their
# first use instead of linking them, so dpkg-shlibdeps doesn't see them.
opened='libcups2 (>= 1.7.0), libcurl4 (>= 7.66.0), libssl3 (>= 3.0.0)'
# postinst makes the service's user with systemd-sysusers.
opened="$opened, systemd | systemd-sysusers"
depends=$(printf '%s, %s\n' "$depends" "$opened" | sed 's/, /\n/g' | LC_ALL=C sort -u | sed ':a;N;$!ba;s/\n/, /g')
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@SIZE@|$size|" -e "s#@DEPENDS@#$depends#" \
  "$here/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr lib -type f -exec md5sum {} + | sort -k2) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

rm -f "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
