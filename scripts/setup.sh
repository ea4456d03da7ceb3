#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking use: compilers
# and build tools, GoogleTest, clang with its sanitizer and fuzzer runtimes, srec_cat
# (test images), Python (end-to-end tests and the benchmark); for the window program
# Qt 6 Widgets, libvterm (its console window), rsvg-convert and icotool (its icon),
# Wine's fonts (a Tahoma with the right metrics), Noto Sans Mono (a monospace font the
# console window's test tries), Xvfb (screenshots) and openbox (the
# window's test on an X display with a window manager); for the Windows
# programs mingw-w64 (cross compilers with std::thread, windres) and Wine with the X
# libraries its window driver loads, and xdotool (the Windows window's tests); for our
# AVR bootloader the AVR toolchain and simavr (its tests run it in a simulated chip), and
# avrdude with the Arduino AVR core (the benchmark's comparison); for the Debian package
# dpkg-dev (dpkg-shlibdeps), lintian and desktop-file-utils (its test); for the Arduino
# hardware package arduino-builder, arduino-mk and the Arduino IDE itself, arduino (its
# tests compile and upload with them; the IDE brings a Java runtime, default-jre, and
# some 40 Java libraries, about 300 MB, which arduino-mk depends on anyway); for the test
# on Linux's real serial drivers QEMU (qemu-system-x86), Debian's kernel with its modules
# (linux-image-amd64) and busybox-static (the guest's initramfs).
# Idempotent: does nothing (and needs no network) when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev
  clang libclang-rt-14-dev
  srecord python3
  qt6-base-dev libvterm-dev librsvg2-bin icoutils fonts-wine fonts-noto-mono xvfb xauth openbox
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xdotool
  libxrender1 libxrandr2 libxi6 libxcursor1 libxcomposite1 libxinerama1 libxfixes3
  gcc-avr avr-libc binutils-avr simavr libsimavr-dev libelf-dev avrdude arduino-core-avr
  dpkg-dev lintian desktop-file-utils
  arduino arduino-builder arduino-mk
  qemu-system-x86 linux-image-amd64 busybox-static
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
