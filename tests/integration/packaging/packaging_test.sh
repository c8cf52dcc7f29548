#!/usr/bin/env bash
# Both packages are made; the .deb passes lintian, installs with apt-get, starts on a real X server
# with its page in "main", is the default handler of vonu: links, and apt-get purge removes every
# file it brought. The portable folder runs from wherever it is unpacked.
set -uo pipefail
package="$1" deb_program="$2" portable_program="$3" identifier="$4" domain="$5" marker="$6" session="$7"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
tmp=$(mktemp -d)
trap 'purge_package; rm -rf "$tmp"' EXIT
purge_package

deb=$("$package" deb "$deb_program" 0.0.1 "$tmp/out" "$identifier" "$domain") || exit 1
tarball=$("$package" portable "$portable_program" 0.0.1 "$tmp/out" "$identifier" "$domain" "$marker") || exit 1
check "the .deb is made" '[ -s "$deb" ]'
check "the portable archive is made" '[ -s "$tarball" ]'

# lintian: no error (warnings and notes are listed for the reader).
lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1
status=$?
cat "$tmp/lintian"
check "lintian reports no error" '[ "$status" -eq 0 ] && ! grep -q "^E:" "$tmp/lintian"'

dpkg-deb --field "$deb" Depends >"$tmp/depends"
check "Depends names the libraries (dpkg-shlibdeps)" 'grep -q "libwebkit2gtk-4.1-0" "$tmp/depends" && grep -q "libc6" "$tmp/depends"'
check "no maintainer scripts" '[ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E "(pre|post)(inst|rm)")" ]'

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$(realpath "$deb")" >"$tmp/apt" 2>&1
status=$?
check "apt-get install ./<file>.deb (status $status)" '[ "$status" -eq 0 ]' || cat "$tmp/apt" >&2
dpkg -L vonu-desktop >"$tmp/files"
entry=/usr/share/applications/$identifier.desktop
check "program in /usr/lib/vonu-desktop, linked from /usr/bin" \
  '[ -x /usr/lib/vonu-desktop/vonu-desktop ] && [ "$(readlink -f /usr/bin/vonu-desktop)" = /usr/lib/vonu-desktop/vonu-desktop ]'
check "desktop entry named after the identifier, valid" 'desktop-file-validate "$entry"'
check "desktop entry: Exec, MimeType, Icon, Categories" \
  'grep -qx "Exec=vonu-desktop %u" "$entry" && grep -qx "MimeType=x-scheme-handler/vonu;" "$entry" && grep -qx "Icon=$identifier" "$entry" && grep -q "^Categories=" "$entry"'
for size in 32x32 128x128 256x256; do
  check "hicolor icon $size" '[ -s /usr/share/icons/hicolor/$size/apps/$identifier.png ]'
done
check "AppStream metainfo is valid" 'appstreamcli validate --no-net /usr/share/metainfo/$identifier.metainfo.xml >"$tmp/appstream" 2>&1 || { cat "$tmp/appstream" >&2; false; }'

# The installed program on a real X server and private bus: the window "main" ("Vonu (dev)")
# with its page drawn, and the desktop's default handler of vonu: links.
cat >"$tmp/run.sh" <<'INNER'
#!/usr/bin/env bash
set -u
. "$3/common.sh"
out="$2"
xdg-mime query default x-scheme-handler/vonu >"$out/handler" 2>&1
"$1" >"$out/app.log" 2>&1 &
pid=$!
id=""
wait_for 'the window "Vonu (dev)"' 120 'id=$(xdotool search --name "^Vonu \(dev\)$" 2>/dev/null | head -n 1); [ -n "$id" ]'
# The page is drawn once the window shows more than the blank view's one colour.
if [ -n "$id" ]; then
  wait_for "the page drawn in the window" 120 \
    'import -window "$id" "$out/shot.png" 2>/dev/null && [ "$(convert "$out/shot.png" -format %k info:)" -gt 8 ]' &&
    echo shown >"$out/page"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
INNER
chmod +x "$tmp/run.sh"
"$session" "$tmp/run.sh" /usr/bin/vonu-desktop "$tmp" "$here"
check "the installed program shows main with its page" '[ -f "$tmp/page" ]' || tail -n 20 "$tmp/app.log" >&2
check "xdg-mime names the package's entry for vonu: links (got $(cat "$tmp/handler"))" \
  '[ "$(cat "$tmp/handler")" = "$identifier.desktop" ]'

DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vonu-desktop >"$tmp/apt" 2>&1
check "apt-get purge" '! dpkg-query -W -f="\${Status}" vonu-desktop 2>/dev/null | grep -q installed'
left=""
while read -r path; do
  # Folders shared with other packages stay; nothing of ours may.
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ ! -d "$path" ] || [[ "$path" == *vonu* ]]; then left+=" $path"; fi
  fi
done <"$tmp/files"
check "purge leaves none of its files:${left:- none}" '[ -z "$left" ]'

# The portable folder runs from a folder of its own, anywhere.
mkdir -p "$tmp/home/Apps"
tar -C "$tmp/home/Apps" -xzf "$tarball"
folder="$tmp/home/Apps/vonu-desktop"
check "the portable folder holds program, icons, entry and marker" \
  '[ -x "$folder/vonu-desktop" ] && [ -s "$folder/icons/128x128.png" ] && [ -f "$folder/$identifier.desktop" ] && [ -f "$folder/$marker" ]'
rm -f "$tmp/page"
"$session" "$tmp/run.sh" "$folder/vonu-desktop" "$tmp" "$here"
check "the portable program shows main with its page" '[ -f "$tmp/page" ]' || tail -n 20 "$tmp/app.log" >&2

exit $((failures > 0))
