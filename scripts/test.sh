#!/usr/bin/env bash
# Sets up, checks formatting and clang-tidy, builds and runs every test: once optimised
# (with the Windows programs, cross-built, under Wine), once under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-style.sh

bash scripts/build-windows.sh build-win -DFLASHER_WERROR=ON
bash scripts/build.sh build -DFLASHER_WERROR=ON -DFLASHER_WINDOWS_BUILD="$PWD/build-win"
(cd build && ctest --output-on-failure -j 2 --timeout 300)

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DFLASHER_SANITIZE=ON -DFLASHER_FUZZ=ON -DFLASHER_BENCH=OFF \
  -DFLASHER_WERROR=ON -DCMAKE_CXX_COMPILER=clang++
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j 2 --timeout 600)
