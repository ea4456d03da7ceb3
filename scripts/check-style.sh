#!/usr/bin/env bash
# The tidy checks CI runs: every C and C++ file formatted as .clang-format says (the
# firmware included), and clang-tidy (.clang-tidy: bugprone, performance) clean on the
# flasher, the simulator and the window's core, warnings as errors.
#   scripts/check-style.sh [BUILD_DIR]    (a build tree for clang-tidy's compile commands;
#                                          made in build-tidy when not given)
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "check-style: formatting clean"

tidy_dir=${1:-build-tidy}
if [ ! -f "$tidy_dir/compile_commands.json" ]; then
  cmake -S . -B "$tidy_dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DFLASHER_TESTS=OFF -DFLASHER_BENCH=OFF -DFLASHER_FIRMWARE=OFF >/dev/null
fi
# Files the build generates (the built-in device list) must be there.
cmake --build "$tidy_dir" --target flasher_core >/dev/null
files=$(git ls-files 'flasher/*.cpp' 'simulator/*.cpp' 'frontend/core/*.cpp' | grep -v '/win32_')
echo "$files" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$tidy_dir" --quiet 2>/dev/null
echo "check-style: clang-tidy clean"
