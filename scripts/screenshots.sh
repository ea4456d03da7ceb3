#!/usr/bin/env bash
# Takes the README's screenshots of the real windows under Xvfb: docs/quillon.png (the
# main window) and docs/console.png (the console host after flashing examples/demo.hex
# into simtarget).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
cmake --build build --target quillon_screenshots
mkdir -p docs
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
DISPLAY=$display QT_QPA_PLATFORM=xcb TMPDIR=$(mktemp -d) \
  build/bin/quillon_screenshots docs examples/demo.hex
echo "screenshots: docs/quillon.png docs/console.png"
