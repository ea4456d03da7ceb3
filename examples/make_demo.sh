#!/usr/bin/env bash
# Remakes examples/demo.hex: a 20 KiB firmware-like image at address 0 and a small
# block at 0x6000, in the usual 32-bit linear form with a start address record.
set -euo pipefail
cd "$(dirname "$0")"
python3 ../scripts/make_image.py 0x5000 7 code.bin
python3 ../scripts/make_image.py 0x100 8 table.bin
srec_cat code.bin -binary table.bin -binary -offset 0x6000 -execution-start-address=0 -o demo.hex -intel
rm -f code.bin table.bin
