#!/usr/bin/env bash
# Takes a PNG screenshot of a compile report with headless Chromium:
#   scripts/report_screenshot.sh REPORT.html OUT.png [WIDTH HEIGHT]
# (default 1400 x 2400 CSS pixels). Make the report first, for example with
#   build/release/tools/tessalc compile --encoder --report report.html
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 REPORT.html OUT.png [WIDTH HEIGHT]" >&2
  exit 2
fi
report="$(realpath "$1")"
out="$(realpath -m "$2")"
width="${3:-1400}"
height="${4:-2400}"
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
# As root, Chromium needs --no-sandbox; the other flags keep it from going online.
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars --force-device-scale-factor=1 \
  --user-data-dir="$profile" --window-size="$width,$height" --screenshot="$out" "file://$report" 2>/dev/null
echo "wrote $out"
