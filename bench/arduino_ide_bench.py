#!/usr/bin/env python3
"""Uploads from the Arduino IDE (Debian's arduino 1.8, on its command line under Xvfb)
into our bootloader in a simulated chip, for every board of the package: Blink and
sketches of about 12 KB and 30 KB (a table in flash, printed on Serial). Beside them, on
the simulated ATmega328P, the same sketches through the Uno flow: the IDE's "Arduino
Uno" board (with the one flag Debian's compiler needs), avrdude and optiboot (Debian's arduino-core-avr, built here at a
1 KiB boot section, as bench/firmware_bench.py does).

The time of an upload is the IDE's, from its "Uploading..." to its end (the flasher or
avrdude with its start-up, the passes, and the IDE's own finishing); the chip starts as
a serial adapter starts a board when a program opens the port (reset by the host's first
byte). Every upload must leave the sketch in the flash.

usage: arduino_ide_bench.py --package-archive TAR --simchip PATH --firmware-dir DIR
                            --work DIR [--srec-cat PATH]
(with tests/ on PYTHONPATH, for quillon_testing)
"""
import argparse
import os
import re
import shutil
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from firmware_bench import DEFAULT_BAUD, OPTIBOOT_DIR, RunFailed, build_optiboot  # noqa: E402
from quillon_testing.arduino import BLINK, ArduinoIde, boards, write_sketch  # noqa: E402
from quillon_testing.chip import Chip, Firmware  # noqa: E402
from quillon_testing.images import flash_image  # noqa: E402
from quillon_testing.processes import end_group  # noqa: E402
from quillon_testing.xvfb import start_xvfb  # noqa: E402


def table_sketch(size):
    """A sketch with a table of `size` bytes in flash, whose sum it prints on Serial."""
    rows = ",\n".join(", ".join(str((i * 7 + j) % 251) for j in range(40))
                      for i in range(size // 40))
    return f"""const unsigned char table[{size // 40 * 40}] PROGMEM = {{
{rows}
}};
void setup() {{ Serial.begin(115200); }}
void loop() {{
  unsigned long sum = 0;
  for (unsigned int i = 0; i < sizeof table; ++i) sum += pgm_read_byte(&table[i]);
  Serial.println(sum);
  delay(100);
}}
"""


# The IDE's "Arduino Uno" as it is, but for the flag that Debian's gcc-avr 5.4 needs to
# build arduino-core-avr 1.8.7 (which the Uno of Debian's IDE lacks): uploaded with the
# Arduino AVR platform's avrdude, as the Uno is.
UNO_BOARDS = """uno.name=Arduino Uno
uno.upload.tool=arduino:avrdude
uno.upload.protocol=arduino
uno.upload.maximum_size=32256
uno.upload.maximum_data_size=2048
uno.upload.speed=115200
uno.build.mcu=atmega328p
uno.build.f_cpu=16000000L
uno.build.board=AVR_UNO
uno.build.core=arduino:arduino
uno.build.variant=arduino:standard
"""
UNO_PLATFORM = """name=Uno flow
version=1.0.0
compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__
"""


def add_uno(sketchbook):
    folder = os.path.join(sketchbook, "hardware", "unoflow", "avr")
    os.makedirs(folder)
    for name, text in (("boards.txt", UNO_BOARDS), ("platform.txt", UNO_PLATFORM)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


SKETCHES = {"Blink": BLINK, "Sketch12k": table_sketch(10_200), "Sketch30k": table_sketch(28_200)}


def upload(ide, fqbn, chip_args, sketch, work, srec_cat):
    """One upload into a fresh chip; the seconds it took and the sketch's size."""
    simchip, fw, boot, extra = chip_args
    build = os.path.join(work, "build-" + fqbn.replace(":", "-") + "-"
                         + os.path.basename(sketch))
    with Chip(simchip, fw, "--hold-until-input", "--stop-at-application", *extra,
              boot=boot) as chip:
        run = ide.run("--board", fqbn, "--port", chip.path, "--pref", f"build.path={build}",
                      "--upload", sketch)
        chip.stop()
        flash = chip.flash()
    if run.code != 0 or run.upload_seconds is None:
        raise RunFailed(f"{fqbn} {sketch}: the upload failed:\n{run.output}")
    hex_path = os.path.join(build, os.path.basename(sketch) + ".hex")
    image = flash_image(srec_cat, hex_path, fw.app_size, work)
    if flash[:fw.app_size] != image:
        raise RunFailed(f"{fqbn} {sketch}: the flash does not hold the sketch")
    size = int(re.search(r"Sketch uses (\d+) bytes", run.output).group(1))
    return run.upload_seconds, size


def main():
    parser = argparse.ArgumentParser()
    for name in ("--package-archive", "--simchip", "--firmware-dir", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--srec-cat", default="srec_cat")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    xvfb, display = start_xvfb(range(200, 220))
    try:
        ide = ArduinoIde(os.path.join(args.work, "home"), display)
        with tarfile.open(args.package_archive) as archive:
            archive.extractall(os.path.join(ide.sketchbook, "hardware"))
        avr = os.path.join(ide.sketchbook, "hardware", "quillon", "avr")
        add_uno(ide.sketchbook)
        sketches = {name: write_sketch(args.work, name, text) for name, text in SKETCHES.items()}
        optiboot = build_optiboot(OPTIBOOT_DIR, args.work, DEFAULT_BAUD) if shutil.which("avrdude") else None
        rows = []
        for board, mcu in boards(avr).items():
            fw = Firmware(args.firmware_dir, mcu)
            for name, sketch in sketches.items():
                ours, size = upload(ide, f"quillon:avr:{board}", (args.simchip, fw, None, []),
                                    sketch, args.work, args.srec_cat)
                theirs = None
                if mcu == "atmega328p" and optiboot:
                    theirs, _ = upload(ide, "unoflow:avr:uno",
                                       (args.simchip, fw, optiboot, ["--reset-flags", "0x02"]),
                                       sketch, args.work, args.srec_cat)
                rows.append((fw.layout["name"], name, size, ours, theirs))
                print(f"  {rows[-1][0]} {name}: {ours:.2f} s", flush=True)
        print(f"\nIDE uploads (program + verify) at 115200 Baud, from \"Uploading...\" to "
              f"the IDE's end:\n{'board':<12} {'sketch':<10} {'bytes':>7} {'ours':>7} "
              f"{'Uno flow':>9}")
        for chip_name, name, size, ours, theirs in rows:
            other = f"{theirs:8.2f}s" if theirs is not None else "        -"
            print(f"{chip_name:<12} {name:<10} {size:>7} {ours:6.2f}s {other}")
        if not optiboot:
            print("(no Uno flow: avrdude, avr-gcc or the optiboot source missing)")
    except RunFailed as error:
        print(f"arduino_ide_bench: {error}", file=sys.stderr)
        return 1
    finally:
        end_group(xvfb)
    return 0


if __name__ == "__main__":
    sys.exit(main())
