#!/usr/bin/env bash
# Takes the README's screenshot of the Windows window program under Wine and Xvfb:
# docs/quillon-windows.png, with the choices of docs/quillon.png (115200, COM1, verify
# ticked, examples/demo.hex), made with xdotool as a user would. Builds the Windows
# programs (scripts/screenshots-windows.sh [DIR], DIR defaults to build-win) and runs them
# in a Wine prefix of its own, removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
build=${1:-build-win}
bash scripts/build-windows.sh "$build"
mkdir -p docs

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
  number=$((number + 1))
done
export DISPLAY=:$number
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
stop() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

# Waits up to 20 s for a shown window whose name matches; prints its id.
wait_for_window() {
  for _ in $(seq 200); do
    if xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 | grep .; then
      return 0
    fi
    sleep 0.1
  done
  echo "screenshots-windows: no window named $1" >&2
  return 1
}

# A prefix with Wine's fonts (Tahoma) and windows that Wine frames itself.
mkdir -p "$WINEPREFIX"
wine wineboot --init >/dev/null 2>&1
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1

wine "$build/bin/quillon.exe" >/dev/null 2>&1 &
window=$(wait_for_window '^Mx2764 - Downloader$')
eval "$(xdotool getwindowgeometry --shell "$window")"
# The X window holds the frame Wine draws around the 433 x 204 client area.
border=$(((WIDTH - 433) / 2))
top=$((HEIGHT - 204 - border))
click() { xdotool mousemove $((X + border + $1)) $((Y + top + $2)) click 1; }

# Each typed start is completed from the items; End leaves no part of it selected.
click 56 41 && xdotool key End shift+Home && xdotool type 115 && xdotool key End  # 115200
click 155 41 && xdotool key End shift+Home && xdotool type C && xdotool key End   # COM1
click 260 41   # Verify Programing
click 387 119  # Browse
dialog=$(wait_for_window '^Open$')
for _ in $(seq 100); do
  [ "$(xdotool getwindowfocus)" = "$dialog" ] && break
  sleep 0.1
done
xdotool type "Z:${root//\//\\}\\examples\\demo.hex"
xdotool key Return
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^Open$' >/dev/null 2>&1 || break
  sleep 0.1
done
sleep 0.5
python3 scripts/x_window_png.py "$window" docs/quillon-windows.png
echo "screenshot: docs/quillon-windows.png"
