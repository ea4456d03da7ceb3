#!/usr/bin/env bash
# Makes the hex files that the end-to-end tests program, with srec_cat, together with
# the flash content each must leave behind (FILE.flash: FLASH_SIZE bytes, 0xFF where
# the file has no data), also made by srec_cat. The files are a few KiB each, placed
# across the 64 KiB boundary so that every kind of address record turns up.
#   make_hex_fixtures.sh OUT_DIR FLASH_SIZE
set -euo pipefail
out=$1
flash_size=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"

python3 "$here/make_image.py" 0x300 1 a.bin
python3 "$here/make_image.py" 0x500 2 b.bin
python3 "$here/make_image.py" 0x1800 3 cross.bin
python3 "$here/make_image.py" 0x800 4 k2.bin

# Two blocks with a gap, the first not at 0 (32-bit linear form: a type 04 record first).
srec_cat a.bin -binary -offset 0x100 b.bin -binary -offset 0x2345 -o gaps.hex -intel
# 6 KiB from 0xF400 to 0x10BFF with extended segment address records (type 02).
srec_cat cross.bin -binary -offset 0xF400 -o segment.hex -intel -address-length=3
# The same without any address records: the loader carries into the next 64 KiB window.
grep -v '^:02000002' segment.hex >carry.hex
# The same with one segment record whose segment is no multiple of 0x1000 (0x0F40, that
# is 0xF400) and 16-bit addresses from 0 after it: the segment's every digit counts.
{ echo ":020000020F40AD"; srec_cat cross.bin -binary -o - -intel -address-length=2; } >segment_f40.hex
# The same with extended linear address records (type 04) and a start address at the end.
srec_cat cross.bin -binary -offset 0xF400 -execution-start-address=0xF400 -o linear.hex -intel
# CRLF line ends, and lower-case digits.
srec_cat k2.bin -binary -o crlf.hex -intel -line-termination=crlf
tr 'A-F' 'a-f' <segment.hex >lower.hex
# CR-only line ends, as old Mac tools write them.
tr '\n' '\r' <segment.hex >cr.hex
# 2 KiB from address 0, LF line ends.
srec_cat k2.bin -binary -o k2.hex -intel

for f in gaps segment segment_f40 carry linear crlf lower cr k2; do
  src=$f.hex
  # The reference flash: only the data records count, 0xFF elsewhere.
  case $f in carry | lower | cr) src=segment.hex ;; esac
  srec_cat "$src" -intel -fill 0xFF 0 "$flash_size" -o "$f.flash" -binary
done
rm -f a.bin b.bin cross.bin k2.bin
