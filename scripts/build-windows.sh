#!/usr/bin/env bash
# Cross-builds the Windows programs (x86-64, static: no DLL beside them) with mingw-w64:
#   scripts/build-windows.sh [DIR [cmake options...]]     (DIR defaults to build-win)
# The programs land in DIR/bin: flasher.exe with flasher.DEF, and the window program
# quillon.exe, which carries flasher.exe inside itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-win}
shift || true
bash "$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@"
