#!/usr/bin/env bash
# Packs a Windows release from a fresh Windows build (or from BUILD_DIR, built already):
#   scripts/pack-release.sh [BUILD_DIR]
# into dist/<version>/ (or $DIST/<version>/):
#   quillon.exe                    the product: the window program, which carries the flasher
#   flasher-<version>-windows-x64.zip   the flasher on its own, for scripts: flasher.exe and
#                                  its device list flasher.DEF
#   SHA256SUMS                     checksums of both (check with: sha256sum -c SHA256SUMS)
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
for file in quillon.exe flasher.exe flasher.DEF; do
  [ -f "$build/bin/$file" ] || { echo "pack-release: $build/bin/$file is missing" >&2; exit 1; }
done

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
(cd "$out" && sha256sum quillon.exe "flasher-$version-windows-x64.zip" > SHA256SUMS)
echo "pack-release: $out"
ls -l "$out"
