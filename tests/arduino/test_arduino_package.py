"""The Arduino hardware package (arduino/) as the Arduino tools use it, offline:
arduino-builder compiles sketches for both boards with it, and the package's upload
pattern, expanded as the IDE expands it, programs and verifies our bootloader in a
simulated chip with the real flasher."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from quillon_testing import arduino
from quillon_testing.arduino import (BLINK, board_properties, boards, expand, menu_entries,
                                     quoted_split, read_properties, tool_properties,
                                     write_sketch)
from quillon_testing.chip import Chip, Firmware, built_chips
from quillon_testing.flasher_process import finish
from quillon_testing.images import flash_image
from quillon_testing.pty_tools import SimTarget

PACKAGE = os.environ["ARDUINO_PACKAGE"]  # the folder that holds quillon/avr
SIMCHIP = os.environ.get("SIMCHIP", "")
SIMTARGET = os.environ["SIMTARGET"]
FIRMWARE_DIR = os.environ.get("FIRMWARE_DIR", "")
# The fast variants of the bootloader: FIRMWARE_RATES_DIR/avr-<rate>/.
FIRMWARE_RATES_DIR = os.environ.get("FIRMWARE_RATES_DIR", "")
SREC_CAT = os.environ.get("SREC_CAT", "srec_cat")
BUILDER = shutil.which("arduino-builder")
CORE = "/usr/share/arduino/hardware"


AVR = os.path.join(PACKAGE, "quillon", "avr")
BOARDS = boards(AVR)


def upload_command(board, port, build_path, project, verify=True, wait=None, menus=None):
    return arduino.upload_command(AVR, board, port, build_path, project, verify, wait,
                                  menus=menus)


def speed_firmware(mcu, speed):
    """The build of the chip's bootloader that an entry of the Upload speed menu is for."""
    default = Firmware(FIRMWARE_DIR, mcu)
    if int(speed) == default.baud:
        return default
    return Firmware(os.path.join(FIRMWARE_RATES_DIR, f"avr-{speed}"), mcu)


def compile_sketch(board, sketch, build_path):
    """Compiles the sketch (its .ino file) for the board with arduino-builder."""
    os.makedirs(build_path, exist_ok=True)
    return subprocess.run(
        [BUILDER, "-compile", "-hardware", CORE, "-hardware", PACKAGE, "-tools",
         "/usr/share/arduino-builder", "-tools", os.path.join(CORE, "tools"), "-fqbn",
         f"quillon:avr:{board}", "-build-path", build_path, "-core-api-version", "10819",
         sketch],
        capture_output=True, text=True, timeout=300)


def data_addresses(hex_path):
    """The address of every data record of an Intel HEX file (types 02 and 04 followed)."""
    base, addresses = 0, []
    with open(hex_path) as f:
        for line in f:
            kind, offset, data = int(line[7:9], 16), int(line[3:7], 16), line[9:-3]
            if kind == 0:
                addresses.append(base + offset)
            elif kind == 2:
                base = int(data, 16) << 4
            elif kind == 4:
                base = int(data, 16) << 16
    return addresses


@unittest.skipUnless(BUILDER and os.path.isdir(CORE), "arduino-builder and arduino-core-avr needed")
class Compile(unittest.TestCase):
    def test_blink_for_every_board(self):
        for board, mcu in BOARDS.items():
            with self.subTest(board=board), tempfile.TemporaryDirectory() as work:
                sketch = write_sketch(work, "Blink", BLINK)
                result = compile_sketch(board, sketch, os.path.join(work, "build"))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                size = read_properties(os.path.join(AVR, "boards.txt"),
                                       board + ".")["upload.maximum_size"]
                self.assertIn(f"Maximum is {size} bytes", result.stdout)
                self.assertTrue(os.path.isfile(os.path.join(work, "build", "Blink.ino.hex")))
                # The sketch merged with the bootloader, at the boot section's address.
                if FIRMWARE_DIR:
                    boot = Firmware(FIRMWARE_DIR, mcu).app_size
                    merged = os.path.join(work, "build", "Blink.ino.with_bootloader.hex")
                    self.assertEqual(min(a for a in data_addresses(merged) if a >= 0x1000), boot)

    def test_a_sketch_larger_than_the_application_area_is_refused(self):
        # A table in flash grows the sketch to the application area and one byte past it.
        template = ("const unsigned char table[{n}] PROGMEM = {{1}};\n"
                    "void setup() {{ Serial.begin(9600); Serial.write(pgm_read_byte(&table[{n} - 1])); }}\n"
                    "void loop() {{}}\n")
        limit = int(read_properties(os.path.join(AVR, "boards.txt"),
                                    "q328.")["upload.maximum_size"])
        with tempfile.TemporaryDirectory() as work:
            probe = compile_sketch("q328", write_sketch(work, "Probe", template.format(n=1000)),
                                   os.path.join(work, "probe"))
            used = int(re.search(r"Sketch uses (\d+) bytes", probe.stdout).group(1))
            fits = write_sketch(work, "Fits", template.format(n=1000 + limit - used))
            result = compile_sketch("q328", fits, os.path.join(work, "fits"))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(f"Sketch uses {limit} bytes", result.stdout)
            over = write_sketch(work, "Over", template.format(n=1000 + limit - used + 1))
            result = compile_sketch("q328", over, os.path.join(work, "over"))
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("Sketch too big", result.stdout + result.stderr)


class Upload(unittest.TestCase):
    @unittest.skipUnless(SIMCHIP and FIRMWARE_DIR, "simchip and the firmware are needed")
    def test_upload_pattern_programs_and_verifies_the_chip(self):
        fw = Firmware(FIRMWARE_DIR, "atmega328p")
        with tempfile.TemporaryDirectory() as work, \
                Chip(SIMCHIP, fw, "--watch-pin", fw.led, "--exit-after-toggles", "2") as chip:
            build = os.path.join(work, "build")
            if BUILDER:
                result = compile_sketch("q328", write_sketch(work, "Blink", BLINK), build)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            else:  # the example application stands in for a compiled sketch
                os.makedirs(build)
                shutil.copy(fw.blink, os.path.join(build, "Blink.ino.hex"))
            sketch = os.path.join(build, "Blink.ino.hex")
            command = upload_command("q328", chip.path, build, "Blink.ino")
            proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            code, out, _ = finish(proc, timeout=60)
            self.assertEqual(code, 0, out)
            self.assertIn("Target: 1E950F ATmega328P\n", out)
            self.assertRegex(out, r"Verify \S+Blink\.ino\.hex: .* successful\nCRC: o\.k\.\n")
            self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
            image = flash_image(SREC_CAT, sketch, fw.app_size, work)
            self.assertEqual(chip.flash()[:fw.app_size], image)
            self.assertGreaterEqual(int(chip.stats()["pin_changes"]), 2)

    def test_a_board_that_never_answers_ends_within_the_limit(self):
        with tempfile.TemporaryDirectory() as work:
            target = SimTarget(SIMTARGET, work, "--init", "Other", runs=0)
            try:
                with open(os.path.join(work, "Blink.ino.hex"), "w") as f:
                    f.write(":00000001FF\n")
                command = upload_command("q328", target.path, work, "Blink.ino", wait=2)
                start = time.monotonic()
                proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                code, out, _ = finish(proc, timeout=20)
                self.assertEqual(code, 1, out)
                self.assertLess(time.monotonic() - start, 6)
                self.assertTrue(out.endswith("\nNo answer from the bootloader\n"), out)
            finally:
                target.close()

    def test_the_quoted_part_stays_one_word(self):
        command = upload_command("q2560", "/dev/ttyACM0", "/tmp/b", "S.ino", verify=False)
        self.assertEqual(command[:4], ["/bin/sh", "-c", 'FLASHER_COM1="$0" exec "$@"',
                                       "/dev/ttyACM0"])
        self.assertEqual(command[5:], ["-C1", "-F", "-B115200", "-W20", "-S1E9801",
                                       "-P/tmp/b/S.ino.hex"])

    @unittest.skipUnless(SIMCHIP and FIRMWARE_DIR and FIRMWARE_RATES_DIR,
                         "simchip and the firmware are needed")
    def test_every_upload_speed_programs_the_bootloader_made_for_it(self):
        # The Upload speed menu's entry sets the rate (above 115200 with -F, which the
        # pattern always gives) for the bootloader built for that rate, in its chip.
        for board in ("q328", "q2560"):
            mcu = BOARDS[board]
            for speed in menu_entries(AVR, board, "speed"):
                with self.subTest(board=board, speed=speed), \
                        tempfile.TemporaryDirectory() as work:
                    fw = speed_firmware(mcu, speed)
                    shutil.copy(fw.blink, os.path.join(work, "Blink.ino.hex"))
                    with Chip(SIMCHIP, fw, "--stop-at-application") as chip:
                        command = upload_command(board, chip.path, work, "Blink.ino",
                                                 menus={"speed": speed})
                        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        code, out, _ = finish(proc, timeout=60)
                        self.assertEqual(code, 0, out)
                        self.assertTrue(out.startswith(f"COM 1 at {speed} Baud: Connected\n"),
                                        out)
                        self.assertRegex(out, r"Verify \S+Blink\.ino\.hex: .* successful\n"
                                              r"CRC: o\.k\.\n")
                        chip.stop()
                        self.assertEqual(float(chip.stats()["host_rate"]), int(speed))
                        image = flash_image(SREC_CAT, fw.blink, fw.app_size, work)
                        self.assertEqual(chip.flash()[:fw.app_size], image)


@unittest.skipUnless(os.path.isfile("/usr/share/arduino/Arduino.mk") and SIMCHIP and FIRMWARE_DIR,
                     "arduino-mk, simchip and the firmware are needed")
class ArduinoMk(unittest.TestCase):
    def test_make_upload_programs_and_verifies_the_chip(self):
        fw = Firmware(FIRMWARE_DIR, "atmega328p")
        avr = os.path.join(os.path.abspath(PACKAGE), "quillon", "avr")
        with tempfile.TemporaryDirectory() as work, \
                Chip(SIMCHIP, fw, "--watch-pin", fw.led, "--exit-after-toggles", "2") as chip:
            sketch = os.path.dirname(write_sketch(work, "Blink", BLINK))
            with open(os.path.join(sketch, "Makefile"), "w") as f:
                f.write(f"BOARD_TAG = q328\nBOARDS_TXT = {avr}/boards.txt\n"
                        "include /usr/share/arduino/Arduino.mk\n"
                        f"include {avr}/quillon.mk\n")
            # The reset tool wants a real serial port; the simulated chip needs none.
            result = subprocess.run(["make", "upload", f"MONITOR_PORT={chip.path}",
                                     "RESET_CMD=true"], cwd=sketch, capture_output=True,
                                    text=True, timeout=300, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("Target: 1E950F ATmega328P\n", result.stdout)
            self.assertRegex(result.stdout, r"Verify \S+\.hex: .* successful\nCRC: o\.k\.\n")
            self.assertIn("overriding recipe", result.stderr)
            self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
            built = os.path.join(sketch, "build-q328")
            (hex_name,) = [name for name in os.listdir(built) if name.endswith(".hex")]
            image = flash_image(SREC_CAT, os.path.join(built, hex_name), fw.app_size, work)
            self.assertEqual(chip.flash()[:fw.app_size], image)


def burn_command(board, action, menus=None):
    """The Burn Bootloader command `action` ("erase" or "bootloader") as the IDE makes it
    (with the `menus` entries chosen), for an ISP programmer on a serial port that nothing
    answers."""
    properties = tool_properties(AVR, board, "bootloader.tool", menus)
    properties.update({"protocol": "stk500v1", "program.extra_params": "-P/dev/null -b19200"})
    properties[f"{action}.verbose"] = properties[f"{action}.params.quiet"]
    return quoted_split(expand(properties[f"{action}.pattern"], properties))


class BurnBootloader(unittest.TestCase):
    @unittest.skipUnless(shutil.which("avrdude"), "avrdude is needed")
    def test_avrdude_takes_the_command_lines(self):
        for board, mcu in BOARDS.items():
            for speed, action in [(speed, action) for speed in menu_entries(AVR, board, "speed")
                                  for action in ("erase", "bootloader")]:
                with self.subTest(board=board, speed=speed, action=action):
                    command = burn_command(board, action, {"speed": speed})
                    self.assertIn(f"-p{mcu}", command)
                    self.assertNotIn("{", " ".join(command))
                    # -n: nothing is written; the programmer is the only thing missing.
                    result = subprocess.run(command + ["-n"], capture_output=True, text=True,
                                            timeout=60)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertRegex(result.stderr, r"(?i)ser_open|/dev/null")
                    self.assertNotRegex(result.stderr, r"(?i)usage|invalid|unknown|not found")

    @unittest.skipUnless(FIRMWARE_DIR, "the firmware is needed")
    def test_every_chip_has_its_board(self):
        # The boards follow the chips' files: one for each chip the firmware builds, with
        # its bootloader, fuse, signature and application area.
        avr = AVR
        self.assertEqual(sorted(BOARDS.values()), sorted(built_chips(FIRMWARE_DIR)))
        for board, mcu in BOARDS.items():
            with self.subTest(board=board):
                board_props = read_properties(os.path.join(avr, "boards.txt"), board + ".")
                layout = Firmware(FIRMWARE_DIR, mcu).layout
                self.assertTrue(os.path.isfile(os.path.join(
                    avr, "bootloaders", board_props["bootloader.file"])))
                self.assertEqual(board_props["name"], f"{layout['name']} (Quillon bootloader)")
                self.assertEqual(int(board_props["bootloader.high_fuses"], 16),
                                 int(layout["high_fuse"], 16))
                self.assertEqual(int(board_props["upload.maximum_size"]),
                                 int(layout["boot_start"]))
                self.assertEqual(board_props["upload.signature"], layout["signature"])
                self.assertEqual(board_props["upload.speed"], layout["baud"])
                self.assertEqual(board_props["build.f_cpu"], layout["f_cpu"] + "L")
                # Without it the IDE uploads with the ISP programmer instead.
                self.assertEqual(board_props["upload.protocol"], "quillon")

    @unittest.skipUnless(FIRMWARE_DIR and FIRMWARE_RATES_DIR, "the firmware is needed")
    def test_every_board_has_an_upload_speed_for_each_rate_its_chip_takes(self):
        # The default rate first (the IDE's choice), then every fast variant built for the
        # board's chip; each entry's Burn Bootloader writes the bootloader of its rate.
        for board, mcu in BOARDS.items():
            with self.subTest(board=board):
                default = Firmware(FIRMWARE_DIR, mcu).baud
                fast = sorted(int(name[len("avr-"):]) for name in os.listdir(FIRMWARE_RATES_DIR)
                              if name.startswith("avr-") and mcu in built_chips(
                                  os.path.join(FIRMWARE_RATES_DIR, name)))
                self.assertTrue(fast, f"no fast variant of {mcu}")
                entries = menu_entries(AVR, board, "speed")
                self.assertEqual([int(e) for e in entries], [default] + fast)
                for speed in entries:
                    props = board_properties(AVR, board, {"speed": speed})
                    self.assertEqual(props["upload.speed"], speed)
                    fw = speed_firmware(mcu, speed)
                    packed = os.path.join(AVR, "bootloaders", props["bootloader.file"])
                    with open(packed, "rb") as f, open(fw.path(f"bootloader-{mcu}.hex"), "rb") as g:
                        self.assertEqual(f.read(), g.read(), speed)
                self.assertEqual(board_properties(AVR, board)["upload.speed"], str(default))


if __name__ == "__main__":
    unittest.main()
