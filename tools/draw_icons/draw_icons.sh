#!/usr/bin/env bash
# Renders the app and tray icons from their SVG drawings in icons/src/ into every raster form the
# program, its packaging and the page use. The results are committed; the build never re-renders
# them, so run this only after changing a drawing, and commit what it writes.
#
# Needs ImageMagick (magick or convert, with any SVG renderer) and python3.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/tools/draw_icons"
src="$root/icons/src"
icons="$root/icons"
public="$root/frontend/public"

if command -v magick >/dev/null 2>&1; then
    im=(magick)
elif command -v convert >/dev/null 2>&1; then
    im=(convert)
else
    echo "draw_icons: ImageMagick (magick or convert) is required" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# render DRAWING SIZE OUT: draws large and scales down. ImageMagick's own SVG renderer (used when it
# has no librsvg) leaves a darkened, slightly shifted fringe along anti-aliased edges; drawing at 16
# times the size (at most 4096 pixels) shrinks that fringe below a tenth of a pixel. Metadata with
# dates is left out so that renders are reproducible; -quality 91 (zlib level 9, "sub" filter) gives
# the smallest files for these flat drawings.
render() {
    local drawing="$1" size="$2" out="$3"
    local large=$((size * 16))
    if ((large > 4096)); then
        large=4096
    fi
    local density=$((72 * large / 1024))
    "${im[@]}" -background none -density "$density" "$drawing" \
        -filter Lanczos -resize "${size}x${size}!" -alpha background \
        -strip -define png:exclude-chunks=date,time -quality 91 \
        "PNG32:$out"
}

for size in 16 24 32 48 64 128 256 512 1024; do
    render "$src/app.svg" "$size" "$work/app-$size.png"
done
render "$src/tray.svg" 32 "$work/tray-32.png"

mkdir -p "$icons" "$public"

# The program and its packaging.
cp "$work/app-32.png" "$icons/32x32.png"
cp "$work/app-128.png" "$icons/128x128.png"
cp "$work/app-256.png" "$icons/128x128@2x.png"
cp "$work/tray-32.png" "$icons/tray.png"
"${im[@]}" "$work"/app-{16,24,32,48,64,128,256}.png "$icons/icon.ico"
python3 "$here/write_icns.py" "$icons/icon.icns" \
    "ic11=$work/app-32.png" "ic12=$work/app-64.png" "ic07=$work/app-128.png" \
    "ic13=$work/app-256.png" "ic08=$work/app-256.png" "ic14=$work/app-512.png" \
    "ic09=$work/app-512.png" "ic10=$work/app-1024.png"

# The page's icons.
cp "$src/app.svg" "$public/favicon.svg"
cp "$work/app-256.png" "$public/favicon.png"
"${im[@]}" "$work"/app-{16,32,48,64}.png "$public/favicon.ico"

echo "draw_icons: wrote $icons and $public"
