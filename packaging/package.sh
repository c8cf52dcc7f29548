#!/usr/bin/env bash
# Makes the program's packages from an already built program.
#
#   packaging/package.sh deb      <program> <version> <out-dir> <identifier> <domain>
#   packaging/package.sh portable <program> <version> <out-dir> <identifier> <domain> <marker>
#
# deb:      <out-dir>/vonu-desktop_<version>_<arch>.deb (the program must record the type "deb").
#           Program in /usr/lib/vonu-desktop/, /usr/bin/vonu-desktop links to it, desktop entry,
#           hicolor icons and AppStream metainfo under /usr/share; Depends from dpkg-shlibdeps.
#           The desktop database and icon caches are refreshed by the triggers of the packages that
#           own them, so the package has no maintainer scripts.
# portable: <out-dir>/vonu-desktop-<version>-linux-<arch>.tar.gz, one folder "vonu-desktop" with
#           the program (recording no type), its icons, its desktop entry and the install marker
#           <marker> that makes the folder the program's own install folder for updates.
# `cmake --build --preset ci --target packages` runs both for the ci build.
set -euo pipefail
kind="$1" program="$2" version="$3" out="$4" identifier="$5" domain="$6"
here=$(cd "$(dirname "$0")" && pwd)
icons="$here/../icons"
name=vonu-desktop
arch=$(dpkg --print-architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/vonu-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)

fill() { # template -> output, with the identifier, domain and version filled in
  sed -e "s|@IDENTIFIER@|$identifier|g" -e "s|@DOMAIN@|$domain|g" -e "s|@VERSION@|$version|g" \
    -e "s|@DATE@|$(date -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}" +%F)|g" "$1" >"$2"
}
# Our drawn icons: 32, 128 and 256 (the 128 "@2x") pixels square.
icon_sizes=("32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")

case "$kind" in
deb)
  root="$work/root"
  install -d -m 0755 "$root/DEBIAN" "$root/usr/lib/$name" "$root/usr/bin" "$root/usr/share/applications" \
    "$root/usr/share/metainfo" "$root/usr/share/doc/$name"
  install -m 0755 "$program" "$root/usr/lib/$name/$name"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/lib/$name/$name"
  ln -s "../lib/$name/$name" "$root/usr/bin/$name"
  fill "$here/app.desktop.in" "$root/usr/share/applications/$identifier.desktop"
  chmod 0644 "$root/usr/share/applications/$identifier.desktop"
  fill "$here/metainfo.xml.in" "$root/usr/share/metainfo/$identifier.metainfo.xml"
  chmod 0644 "$root/usr/share/metainfo/$identifier.metainfo.xml"
  for pair in "${icon_sizes[@]}"; do
    install -d -m 0755 "$root/usr/share/icons/hicolor/${pair%%:*}/apps"
    install -m 0644 "$icons/${pair#*:}" "$root/usr/share/icons/hicolor/${pair%%:*}/apps/$identifier.png"
  done
  install -m 0644 "$here/copyright" "$root/usr/share/doc/$name/copyright"
  {
    echo "$name ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- Vonu <desktop@$domain>  $(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")"
  } | gzip -9n >"$root/usr/share/doc/$name/changelog.gz"
  chmod 0644 "$root/usr/share/doc/$name/changelog.gz"

  # dpkg-shlibdeps reads the package names from a control file in the folder it runs in.
  mkdir -p "$work/shlibs/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/shlibs/debian/control"
  depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/lib/$name/$name" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  size=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
  cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Vonu <desktop@$domain>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Homepage: https://$domain/
Description: Vonu desktop agent chat app
 The desktop client of Vonu, a hosted service of AI agents. It shows the Vonu
 page in windows of its own, keeps a tray icon and a global hot key for a
 small chat window, and opens vonu: links.
CONTROL
  (cd "$root" && find usr -type f -exec md5sum {} + | sort -k 2 >DEBIAN/md5sums)
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${name}_${version}_${arch}.deb" >/dev/null
  echo "$out/${name}_${version}_${arch}.deb"
  ;;
portable)
  marker="$7"
  folder="$work/$name"
  install -d -m 0755 "$folder/icons"
  install -m 0755 "$program" "$folder/$name"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$folder/$name"
  fill "$here/app.desktop.in" "$folder/$identifier.desktop"
  for pair in "${icon_sizes[@]}"; do
    install -m 0644 "$icons/${pair#*:}" "$folder/icons/${pair%%:*}.png"
  done
  # The marker lists everything the install put in the folder (first line: its format).
  (cd "$folder" && { echo 'vonu-install 1'; find . -mindepth 1 ! -path "./$marker" | cut -c3- | LC_ALL=C sort; } \
    >"$marker")
  chmod 0644 "$folder/$marker"
  tar -C "$work" --owner=0 --group=0 --numeric-owner --sort=name -czf \
    "$out/$name-$version-linux-$arch.tar.gz" "$name"
  echo "$out/$name-$version-linux-$arch.tar.gz"
  ;;
*)
  echo "usage: $0 deb|portable <program> <version> <out-dir> <identifier> <domain> [<marker>]" >&2
  exit 2
  ;;
esac
