#!/usr/bin/env bash
# Renders the bundle icons from ui/mark.svg: the mark on a white tile with
# rounded, fully transparent corners. Run by hand after the mark changes and
# commit the results; the build only reads icons/32x32.png.
# Needs librsvg2-bin (rsvg-convert), imagemagick (convert) and icnsutils (png2icns).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
mark="$here/../ui/mark.svg"
out="$here/icons"
convert_bin=convert
[ -x /usr/bin/convert ] && convert_bin=/usr/bin/convert

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The drawing of the mark without its outer <svg> element, placed on the tile.
inner="$(sed -e '/<svg/d' -e '/<\/svg>/d' "$mark")"
cat >"$work/tile.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="14" fill="#FFFFFF"/>
  <g transform="translate(5.6 5.6) scale(0.825)">
$inner
  </g>
</svg>
SVG

mkdir -p "$out"
render() { rsvg-convert --width "$1" --height "$1" --format png "$work/tile.svg" -o "$2"; }
render 32 "$out/32x32.png"
render 128 "$out/128x128.png"
render 256 "$out/128x128@2x.png"

# Store as 8-bit RGBA so every reader, the build's included, sees the same pixels.
for f in 32x32.png 128x128.png 128x128@2x.png; do
  "$convert_bin" "$out/$f" -strip -define png:color-type=6 -define png:bit-depth=8 "PNG32:$out/$f"
done

render 16 "$work/16.png"
render 48 "$work/48.png"
render 64 "$work/64.png"
"$convert_bin" "$work/16.png" "$out/32x32.png" "$work/48.png" "$work/64.png" "$out/128x128.png" \
  "$out/128x128@2x.png" "$out/icon.ico"

cp "$out/128x128@2x.png" "$work/256.png"
render 512 "$work/512.png"
png2icns "$out/icon.icns" "$out/32x32.png" "$out/128x128.png" "$work/256.png" "$work/512.png" >/dev/null
