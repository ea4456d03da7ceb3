"""The Arduino package through the Arduino IDE itself (Debian's arduino, 1.8), on its
command line under Xvfb, each run in a home of its own with the package unpacked into
the sketchbook as a user does: for every board, Blink and a sketch of about 12 KB that
uses Serial uploaded into our bootloader in the simulated chip (the flash is the
compiled image, and the sketch runs), a board that never answers, a board with another
chip, a sketch too big (for --verify, the IDE's compile alone, too); and the install
from the Boards Manager's index, offline, with Blink compiled and uploaded by the
installed platform. No output of an upload holds a backspace. Slow (every run starts the
IDE's Java); the optimised build runs it."""
import concurrent.futures
import grp
import hashlib
import json
import os
import random
import re
import tarfile
import tempfile
import unittest
import zipfile

from quillon_testing.arduino import (ARDUINO_IDE, BLINK, ArduinoIde, boards, read_properties,
                                     write_sketch)
from quillon_testing.chip import Chip, Firmware, Link
from quillon_testing.images import flash_image
from quillon_testing.processes import end_group
from quillon_testing.pty_tools import SimTarget
from quillon_testing.xvfb import start_xvfb

ARCHIVE = os.environ["ARDUINO_ARCHIVE"]  # quillon-arduino-<version>-linux.tar.gz
PACKAGE = os.environ["ARDUINO_PACKAGE"]  # the same, unpacked: the folder with quillon/avr
BOARDS_DIR = os.environ["ARDUINO_BOARDS_DIR"]  # the Boards Manager's index and archives
SIMCHIP = os.environ.get("SIMCHIP", "")
SIMTARGET = os.environ["SIMTARGET"]
FIRMWARE_DIR = os.environ.get("FIRMWARE_DIR", "")
FIRMWARE_RATES_DIR = os.environ.get("FIRMWARE_RATES_DIR", "")
WINDOWS_BIN = os.environ.get("WINDOWS_BIN", "")
SREC_CAT = os.environ.get("SREC_CAT", "srec_cat")

AVR = os.path.join(PACKAGE, "quillon", "avr")
BOARDS = boards(AVR)
INDEX = os.path.join(BOARDS_DIR, "package_quillon_index.json")


def serial_sketch():
    """A sketch of about 12 KB: a table of 10000 bytes in flash, whose sum it prints on
    Serial with a count at every change of its LED; and the sum."""
    table = random.Random(21).randbytes(10000)
    rows = ",\n".join(", ".join(str(b) for b in table[i:i + 40]) for i in range(0, 10000, 40))
    text = f"""const unsigned char table[10000] PROGMEM = {{
{rows}
}};
unsigned long changes = 0;
void setup() {{
  pinMode(LED_BUILTIN, OUTPUT);
  Serial.begin(115200);
}}
void loop() {{
  unsigned long sum = 0;
  for (unsigned int i = 0; i < sizeof table; ++i) sum += pgm_read_byte(&table[i]);
  digitalWrite(LED_BUILTIN, changes % 2 ? LOW : HIGH);
  ++changes;
  Serial.print("sum ");
  Serial.print(sum);
  Serial.print(" changes ");
  Serial.println(changes);
  delay(50);
}}
"""
    return text, sum(table)


SERIAL_LINE = re.compile(rb"sum (\d+) changes (\d+)\r\n")


def too_big_sketch(limit):
    """A sketch whose tables alone fill the application area (a table holds at most
    30000 bytes); with its code it is a little larger, but within the chip's flash."""
    sizes = [30000] * (limit // 30000) + ([limit % 30000] if limit % 30000 else [])
    tables = "".join(f"const unsigned char t{i}[{n}] PROGMEM = {{1}};\n"
                     for i, n in enumerate(sizes))
    reads = "".join(
        f"#if defined(RAMPZ)\n  sink += pgm_read_byte_far(pgm_get_far_address(t{i}) + {n - 1});\n"
        f"#else\n  sink += pgm_read_byte(&t{i}[{n - 1}]);\n#endif\n"
        for i, n in enumerate(sizes))
    return f"{tables}volatile unsigned char sink;\nvoid setup() {{\n{reads}}}\nvoid loop() {{}}\n"


def board_property(board, key):
    return read_properties(os.path.join(AVR, "boards.txt"), board + ".")[key]


def wrapper_would_ask():
    """Debian's arduino script asks (in a window) to add a user outside dialout to it."""
    if os.geteuid() == 0:
        return False
    return "dialout" not in {grp.getgrgid(g).gr_name for g in os.getgroups()}


display = None
xvfb = None


def setUpModule():
    global display, xvfb
    if not os.path.exists(ARDUINO_IDE):
        raise unittest.SkipTest("the Arduino IDE (Debian's arduino) is needed")
    if wrapper_would_ask():
        raise unittest.SkipTest("run as root or as a member of dialout: the IDE's start "
                                "script asks otherwise")
    xvfb, display = start_xvfb(range(180, 200))


def tearDownModule():
    if xvfb is not None:
        end_group(xvfb)


class Ide(unittest.TestCase):
    """A home of its own for the IDE, with the package unpacked into the sketchbook."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="arduino-ide-")
        self.addCleanup(self.work.cleanup)
        self.ide = self.new_ide("home")

    def new_ide(self, name, with_package=True):
        ide = ArduinoIde(os.path.join(self.work.name, name), display)
        if with_package:
            with tarfile.open(ARCHIVE) as archive:
                archive.extractall(os.path.join(ide.sketchbook, "hardware"))
        return ide

    def upload(self, ide, board, port, sketch, *options, menus=""):
        """`arduino --upload` of the sketch for the board (with the menu entries `menus`,
        "speed=1000000"); the run, and the build's folder (where the compiled image is)."""
        build = os.path.join(self.work.name, "build-" + os.path.basename(os.path.dirname(sketch))
                             + "-" + board)
        fqbn = f"quillon:avr:{board}" + (f":{menus}" if menus else "")
        run = ide.run("--board", fqbn, "--port", port, "--pref", f"build.path={build}",
                      *options, "--upload", sketch)
        self.assertNotIn("\b", run.output)
        return run, build


@unittest.skipUnless(SIMCHIP and FIRMWARE_DIR, "simchip and the firmware are needed")
class Upload(Ide):
    def test_blink_and_a_serial_sketch_into_every_board(self):
        serial_text, serial_sum = serial_sketch()
        sketches = {"Blink": write_sketch(self.work.name, "Blink", BLINK),
                    "Serial12k": write_sketch(self.work.name, "Serial12k", serial_text)}
        for board, mcu in BOARDS.items():
            fw = Firmware(FIRMWARE_DIR, mcu)
            for name, sketch in sketches.items():
                # Blink's chip ends by itself once the LED has changed twice.
                until = ("--exit-after-toggles", "2") if name == "Blink" else ()
                with self.subTest(board=board, sketch=name), \
                        Chip(SIMCHIP, fw, "--watch-pin", fw.led, *until) as chip:
                    run, build = self.upload(self.ide, board, chip.path, sketch)
                    self.assertEqual(run.code, 0, run.output)
                    self.assertIn(f"Target: {fw.layout['signature']} {fw.layout['name']}\n",
                                  run.output)
                    self.assertRegex(run.output, r"\nVerify \S+: 00000 - [0-9A-F]{5} successful\n"
                                                 r"CRC: o\.k\.\n")
                    image = flash_image(SREC_CAT, os.path.join(build, name + ".ino.hex"),
                                        fw.app_size, self.work.name)
                    if name == "Serial12k":
                        self.assertGreater(len(image.rstrip(b"\xff")), 11000)
                        # It runs: a line comes over the line at every change of its LED,
                        # with the sum of its table.
                        with Link(chip.path) as link:
                            heard = b""
                            while len(SERIAL_LINE.findall(heard)) < 2:
                                more = link.read(256, timeout=10)
                                self.assertTrue(more, heard)
                                heard += more
                        self.assertEqual({int(s) for s, _ in SERIAL_LINE.findall(heard)},
                                         {serial_sum})
                        chip.stop()
                    else:
                        self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
                    self.assertEqual(chip.flash()[:fw.app_size], image)
                    self.assertGreaterEqual(int(chip.stats()["pin_changes"]), 2)

    def test_a_board_with_another_chip_is_refused(self):
        # Each board's upload into the next board's chip: nothing is written.
        sketch = write_sketch(self.work.name, "Blink", BLINK)
        names = list(BOARDS)
        for i, board in enumerate(names):
            other = Firmware(FIRMWARE_DIR, BOARDS[names[(i + 1) % len(names)]])
            own = Firmware(FIRMWARE_DIR, BOARDS[board])
            with self.subTest(board=board, chip=other.mcu), Chip(SIMCHIP, other) as chip:
                run, _ = self.upload(self.ide, board, chip.path, sketch)
                self.assertNotEqual(run.code, 0, run.output)
                self.assertIn(f"Wrong target: found {other.layout['signature']} "
                              f"{other.layout['name']}, expected {own.layout['signature']} "
                              f"{own.layout['name']}\n", run.output)
                chip.stop()
                self.assertEqual(chip.stats()["pages_erased"], "0")
                self.assertEqual(chip.flash(), b"\xff" * other.app_size + other.boot_section())


    @unittest.skipUnless(FIRMWARE_RATES_DIR, "the fast variants of the firmware are needed")
    def test_the_upload_speed_menu_reaches_the_fast_bootloader(self):
        # Tools, Upload speed: 1000000 Baud uploads to the bootloader built for that rate
        # (the flasher's -F in the platform's pattern lets the rate through).
        sketch = write_sketch(self.work.name, "Blink", BLINK)
        fw = Firmware(os.path.join(FIRMWARE_RATES_DIR, "avr-1000000"), "atmega328p")
        with Chip(SIMCHIP, fw, "--watch-pin", fw.led, "--exit-after-toggles", "2") as chip:
            run, build = self.upload(self.ide, "q328", chip.path, sketch, menus="speed=1000000")
            self.assertEqual(run.code, 0, run.output)
            self.assertIn("COM 1 at 1000000 Baud: Connected\n", run.output)
            self.assertRegex(run.output, r"\nVerify \S+: 00000 - [0-9A-F]{5} successful\n"
                                         r"CRC: o\.k\.\n")
            self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
            self.assertEqual(float(chip.stats()["host_rate"]), 1000000)
            image = flash_image(SREC_CAT, os.path.join(build, "Blink.ino.hex"), fw.app_size,
                                self.work.name)
            self.assertEqual(chip.flash()[:fw.app_size], image)


class Refusals(Ide):
    def test_a_board_that_never_answers_fails_within_its_wait(self):
        # Every board at once (each run waits out its board's upload.wait), each IDE in a
        # home of its own.
        sketch = write_sketch(self.work.name, "Blink", BLINK)

        def upload(board):
            with SimTarget(SIMTARGET, None, "--init", "Other", runs=0) as target:
                return self.upload(self.new_ide("home-" + board), board, target.path, sketch)[0]

        with concurrent.futures.ThreadPoolExecutor(len(BOARDS)) as pool:
            runs = dict(zip(BOARDS, pool.map(upload, BOARDS)))
        for board, run in runs.items():
            with self.subTest(board=board):
                wait = int(board_property(board, "upload.wait"))
                self.assertNotEqual(run.code, 0, run.output)
                self.assertIn("\nNo answer from the bootloader\n", run.output)
                self.assertIsNotNone(run.upload_seconds, run.output)
                self.assertGreaterEqual(run.upload_seconds, wait)
                self.assertLess(run.upload_seconds, wait + 4, run.output)

    def test_a_sketch_too_big_is_refused_before_anything_is_sent(self):
        for board in BOARDS:
            limit = int(board_property(board, "upload.maximum_size"))
            with self.subTest(board=board), \
                    SimTarget(SIMTARGET, None, runs=0) as target:
                sketch = write_sketch(self.work.name, "Big" + board, too_big_sketch(limit))
                run, _ = self.upload(self.ide, board, target.path, sketch)
                self.assertNotEqual(run.code, 0, run.output)
                self.assertIn(f"Maximum is {limit} bytes", run.output)
                self.assertIn("Sketch too big", run.output)
                self.assertNotIn("Uploading...", run.output)
                target.close()
                self.assertEqual(target.stats()["bytes_heard"], "0")

    def test_verify_compiles_against_the_boards_limits(self):
        # The IDE's --verify (compile only) takes the same limits from boards.txt: Blink
        # fits, the sketch too big for the application area does not.
        board = "q328"
        limit = int(board_property(board, "upload.maximum_size"))
        fits = write_sketch(self.work.name, "VerifyBlink", BLINK)
        big = write_sketch(self.work.name, "VerifyBig", too_big_sketch(limit))
        run = self.ide.run("--board", f"quillon:avr:{board}", "--verify", fits)
        self.assertEqual(run.code, 0, run.output)
        self.assertRegex(run.output, rf"Sketch uses \d+ bytes .* Maximum is {limit} bytes")
        run = self.ide.run("--board", f"quillon:avr:{board}", "--verify", big)
        self.assertNotEqual(run.code, 0, run.output)
        self.assertIn("Sketch too big", run.output)


class BoardsManager(Ide):
    def test_the_index_names_its_archives(self):
        # Size and SHA-256 of each, as the IDE checks them; the Windows tool holds the
        # Windows build's flasher.
        with open(INDEX) as f:
            package = json.load(f)["packages"][0]
        platform = package["platforms"][0]
        self.assertEqual(platform["architecture"], "avr")
        self.assertEqual(sorted(b["name"] for b in platform["boards"]),
                         sorted(board_property(b, "name") for b in BOARDS))
        self.assertEqual(platform["toolsDependencies"],
                         [{"packager": "quillon", "name": "flasher",
                           "version": platform["version"]}])
        systems = {s["host"]: s for s in package["tools"][0]["systems"]}
        expected_hosts = {"x86_64-linux-gnu"} | ({"i686-mingw32"} if WINDOWS_BIN else set())
        self.assertEqual(set(systems), expected_hosts)
        for entry in [platform] + list(systems.values()):
            with self.subTest(archive=entry["archiveFileName"]):
                path = os.path.join(BOARDS_DIR, entry["archiveFileName"])
                with open(path, "rb") as f:
                    data = f.read()
                self.assertEqual(entry["size"], str(len(data)))
                self.assertEqual(entry["checksum"], "SHA-256:" + hashlib.sha256(data).hexdigest())
                self.assertTrue(entry["url"].endswith("/" + entry["archiveFileName"]))
        if WINDOWS_BIN:
            zip_path = os.path.join(BOARDS_DIR, systems["i686-mingw32"]["archiveFileName"])
            with zipfile.ZipFile(zip_path) as z, \
                    open(os.path.join(WINDOWS_BIN, "flasher.exe"), "rb") as exe:
                names = {os.path.basename(n): n for n in z.namelist()}
                self.assertEqual(z.read(names["flasher.exe"]), exe.read())
                self.assertIn("upload.cmd", names)

    @unittest.skipUnless(SIMCHIP and FIRMWARE_DIR, "simchip and the firmware are needed")
    def test_install_then_upload_blink(self):
        # A home without the copied package: the board comes from the index alone.
        ide = self.new_ide("fresh", with_package=False)
        url = "file://" + INDEX
        run = ide.run("--pref", f"boardsmanager.additional.urls={url}", "--save-prefs",
                      "--install-boards", "quillon:avr")
        self.assertEqual(run.code, 0, run.output)
        version = read_properties(os.path.join(AVR, "platform.txt"))["version"]
        installed = os.path.join(ide.home, ".arduino15", "packages", "quillon")
        tool = os.path.join(installed, "tools", "flasher", version, "flasher")
        self.assertTrue(os.access(tool, os.X_OK), run.output)
        self.assertTrue(os.path.isfile(os.path.join(installed, "hardware", "avr", version,
                                                    "boards.txt")))
        fw = Firmware(FIRMWARE_DIR, "atmega328p")
        board = next(b for b, mcu in BOARDS.items() if mcu == fw.mcu)
        sketch = write_sketch(self.work.name, "Blink", BLINK)
        with Chip(SIMCHIP, fw, "--watch-pin", fw.led, "--exit-after-toggles", "2") as chip:
            run, build = self.upload(ide, board, chip.path, sketch, "--verbose-upload")
            self.assertEqual(run.code, 0, run.output)
            self.assertIn(tool, run.output)
            self.assertIn("CRC: o.k.\n", run.output)
            self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
            image = flash_image(SREC_CAT, os.path.join(build, "Blink.ino.hex"), fw.app_size,
                                self.work.name)
            self.assertEqual(chip.flash()[:fw.app_size], image)


if __name__ == "__main__":
    unittest.main()
