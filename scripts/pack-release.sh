#!/usr/bin/env bash
# Packs a Windows release from a fresh Windows build (or from BUILD_DIR, built already):
#   scripts/pack-release.sh [BUILD_DIR]
# into dist/<version>/ (or $DIST/<version>/):
#   quillon.exe                    the product: the window program, which carries the flasher
#   flasher-<version>-windows-x64.zip   the flasher on its own, for scripts: flasher.exe and
#                                  its device list flasher.DEF
#   quillon-arduino-<version>-windows.zip   the Arduino hardware package for Windows (the
#                                  boards, our bootloaders, tools/flasher.exe, upload.cmd)
#   SHA256SUMS                     checksums of them (check with: sha256sum -c SHA256SUMS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=$(git describe --tags --always --dirty 2>/dev/null || echo unversioned)

build=${1:-}
if [ -z "$build" ]; then
  bash scripts/setup.sh
  build=build-win-release
  bash scripts/build-windows.sh "$build" -DFLASHER_WINDOWS_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-s
fi
for file in bin/quillon.exe bin/flasher.exe bin/flasher.DEF; do
  [ -f "$build/$file" ] || { echo "pack-release: $build/$file is missing" >&2; exit 1; }
done
arduino=$(ls "$build"/quillon-arduino-*-windows.zip 2>/dev/null | head -n 1)
[ -n "$arduino" ] || { echo "pack-release: no Arduino package in $build (the AVR toolchain builds its bootloaders)" >&2; exit 1; }

out=${DIST:-dist}/$version
rm -rf "$out"
mkdir -p "$out"
cp "$build/bin/quillon.exe" "$out/"
python3 - "$build/bin" "$out/flasher-$version-windows-x64.zip" <<'PY'
import os, sys, zipfile
folder, archive = sys.argv[1:3]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    for name in ("flasher.exe", "flasher.DEF"):
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        with open(os.path.join(folder, name), "rb") as f:
            z.writestr(info, f.read())
PY
cp "$arduino" "$out/quillon-arduino-$version-windows.zip"
(cd "$out" && sha256sum quillon.exe "flasher-$version-windows-x64.zip" \
  "quillon-arduino-$version-windows.zip" > SHA256SUMS)
echo "pack-release: $out"
ls -l "$out"
