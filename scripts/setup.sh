#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking use: compilers
# and build tools, GoogleTest, clang with its sanitizer and fuzzer runtimes, srec_cat
# (test images) and Python (end-to-end tests and the benchmark).
# Idempotent: does nothing (and needs no network) when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libgtest-dev
  clang libclang-rt-14-dev
  srecord python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
