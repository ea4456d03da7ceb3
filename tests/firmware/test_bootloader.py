"""The AVR bootloader (firmware/) in simulated chips: the real flasher programs and
verifies images over the chip's pseudo-terminal, and a raw link provokes the answers that
the flasher never asks for (the line's limits, page 0 and the raw protocol run with the
slow tests, test_bootloader_slow). Every run also holds the chip to its rules: no receive
overrun (a byte lost in the chip's receiver), no frame error, no SPM while SPM is busy,
nothing written to the boot section, no application code run while its section is being
written."""
import os
import re
import tempfile
import time
import unittest

from quillon_testing.chip import Chip, Firmware, built_chips
from quillon_testing.flasher_process import (ELAPSED, finish, highest_address, pass_line,
                                             read_until)
from quillon_testing.images import flash_image, hex_file
from quillon_testing.images import image as random_image

FLASHER = os.environ["FLASHER"]
SIMCHIP = os.environ["SIMCHIP"]
FIRMWARE_DIR = os.environ["FIRMWARE_DIR"]
FIRMWARE_RATES_DIR = os.environ["FIRMWARE_RATES_DIR"]
FAST_RATES = [int(rate) for rate in os.environ["FIRMWARE_FAST_RATES"].split(",")]
SREC_CAT = os.environ.get("SREC_CAT", "srec_cat")

# Every chip of firmware/avr/chips/, as the build made them.
CHIPS = built_chips(FIRMWARE_DIR)

ESCAPE, CMD_PROGRAM, CMD_START, CMD_CHECKCRC, CMD_VERIFY, CMD_END = 0xA5, 0x04, 0x05, 0x06, 0x07, 0x80
CMD_SYNC = 0xA5
ANS_BADCOMMAND, ANS_ANSWER, ANS_CONTINUE, ANS_SUCCESS, ANS_FAIL = 0xA7, 0xA8, 0xA9, 0xAA, 0xAB


def firmware(mcu, baud=None):
    """The chip's build at the default rate, or at `baud` (built for the tests)."""
    directory = os.path.join(FIRMWARE_RATES_DIR, f"avr-{baud}") if baud else FIRMWARE_DIR
    return Firmware(directory, mcu)


def fast_firmware():
    """Every fast variant the build made (avr-<rate>/, for the chips that take the rate),
    slowest rate first."""
    return [firmware(mcu, baud) for baud in FAST_RATES
            for mcu in built_chips(os.path.join(FIRMWARE_RATES_DIR, f"avr-{baud}"))]


def nonblank_pages(fw, data):
    """The pages of `data` that an erased chip must be written for: page 0 (always) and
    every page with a byte other than 0xFF."""
    return [p for p in range(0, len(data), fw.page)
            if p == 0 or data[p:p + fw.page].rstrip(b"\xff")]


def check_chip_rules(test, stats, *allowed):
    """The counters of what a real chip would refuse or lose are 0, but for `allowed`."""
    for counter in ("overruns", "frame_errors", "spm_while_busy", "spm_while_eeprom",
                    "spm_from_application", "boot_section_writes", "unerased_writes",
                    "application_during_rww_write"):
        if counter not in allowed:
            test.assertEqual(stats[counter], "0", counter)


class ProgramAndVerify(unittest.TestCase):
    def test_example_application_runs_after_the_leave_sequence(self):
        for mcu in CHIPS:
            with self.subTest(chip=mcu):
                fw = firmware(mcu)
                toggles = ("--watch-pin", fw.led, "--exit-after-toggles", "2")
                with tempfile.TemporaryDirectory() as work, Chip(SIMCHIP, fw, *toggles) as chip:
                    run = chip.flasher(FLASHER, f"-P{fw.blink}", f"-V{fw.blink}")
                    code, out, _ = finish(run, timeout=60)
                    self.assertEqual(code, 0, out)
                    self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
                    image = flash_image(SREC_CAT, fw.blink, fw.app_size, work)
                    last = highest_address(image)
                    self.assertRegex(out, "^" + re.escape(
                        fw.connected_line() + fw.device_lines()
                        + pass_line("Program", fw.blink, fw.block, last)
                        + pass_line("Verify", fw.blink, fw.block, last) + "CRC: o.k.\n")
                        + ELAPSED + "\n$")
                    self.assertEqual(chip.flash(), image + fw.boot_section())
                    stats = chip.stats()
                    self.assertEqual(stats["application_started"], "1")
                    self.assertGreaterEqual(int(stats["pin_changes"]), 2)
                    check_chip_rules(self, stats)

    def test_last_page_filled_and_pages_beyond_the_image_kept(self):
        # A new image of 1000 bytes, XOFF and ESCAPE among them, over an older one of 2 KiB:
        # the page the new one ends in is erased to its end, the pages after it are not
        # touched.
        fw = firmware("atmega328p")
        old, new = random_image(0x800, 11), random_image(1000, 12)
        self.assertTrue({0x13, 0xA5} <= set(new))
        with tempfile.TemporaryDirectory() as work:
            old_hex = hex_file(SREC_CAT, old, 0, work, "old")
            new_hex = hex_file(SREC_CAT, new, 0, work, "new")
            with Chip(SIMCHIP, fw, "--flash-hex", old_hex, "--hold-until-input",
                      "--stop-at-application") as chip:
                run = chip.flasher(FLASHER, f"-P{new_hex}", f"-V{new_hex}")
                code, out, _ = finish(run, timeout=60)
                self.assertEqual(code, 0, out)
                chip.stop()
                flash = chip.flash()
                page_end = 1024
                self.assertEqual(flash[:1000], new)
                self.assertEqual(flash[1000:page_end], b"\xff" * (page_end - 1000))
                self.assertEqual(flash[page_end:0x800], old[page_end:])
                self.assertEqual(flash[fw.app_size:], fw.boot_section())
                check_chip_rules(self, chip.stats())

    def test_pages_the_flash_holds_already_are_left_alone(self):
        # Each page is compared with the flash first: one that holds it already is neither
        # erased nor written, one into an erased page is only written. Page 0 keeps its
        # rule (erased when the stream begins, written once the image is proven whole),
        # and no page is ever written without an erase over anything but 0xFF. Slow pages
        # (20 ms to erase or write) keep the next ones waiting in the ring, so that each is
        # compared right after the write of the one before.
        fw = firmware("atmega328p")
        page = fw.page
        new = random_image(8 * page, 14)

        def changed(data, *pages):
            out = bytearray(data)
            for p in pages:
                out[p * page + 7] ^= 0x5A
            return bytes(out)

        cases = (  # what the flash holds, pages erased, pages written
            ("an erased chip", None, 1, 8),
            ("the same image", new, 1, 1),
            ("two pages changed", changed(new, 2, 5), 3, 3),
            ("page 0 changed alone", changed(new, 0), 1, 1),
            ("its first half", new[:4 * page], 1, 5),
        )
        for name, old, erased, written in cases:
            with self.subTest(flash=name), tempfile.TemporaryDirectory() as work:
                new_hex = hex_file(SREC_CAT, new, 0, work, "new")
                held = ("--flash-hex", hex_file(SREC_CAT, old, 0, work, "old")) if old else ()
                with Chip(SIMCHIP, fw, *held, "--hold-until-input", "--stop-at-application",
                          "--page-erase-us", "20000", "--page-write-us", "20000") as chip:
                    code, out, _ = finish(chip.flasher(FLASHER, f"-P{new_hex}", f"-V{new_hex}"),
                                          timeout=60)
                    self.assertEqual(code, 0, out)
                    chip.stop()
                    self.assertEqual(chip.flash()[:len(new)], new)
                    stats = chip.stats()
                    self.assertEqual(stats["pages_erased"], str(erased))
                    self.assertEqual(stats["pages_written"], str(written))
                    check_chip_rules(self, stats)

    def test_slow_flash_holds_the_host_back(self):
        # Pages that take 40 ms to erase and write, far longer than a page takes on the
        # line: the acknowledgements wait for room in the bootloader's buffer.
        fw = firmware("atmega328p")
        data = random_image(0x800, 13)
        with tempfile.TemporaryDirectory() as work:
            path = hex_file(SREC_CAT, data, 0, work, "slow")
            with Chip(SIMCHIP, fw, "--page-erase-us", "20000", "--page-write-us", "20000",
                      "--stop-at-application") as chip:
                code, out, _ = finish(chip.flasher(FLASHER, f"-P{path}", f"-V{path}"), timeout=60)
                self.assertEqual(code, 0, out)
                chip.stop()
                erased = b"\xff" * (fw.app_size - len(data))
                self.assertEqual(chip.flash()[:fw.app_size], data + erased)
                check_chip_rules(self, chip.stats())


class Refusals(unittest.TestCase):
    def test_verify_of_another_image_fails(self):
        fw = firmware("atmega328p")
        with tempfile.TemporaryDirectory() as work:
            blink = flash_image(SREC_CAT, fw.blink, fw.app_size, work)
            last = highest_address(blink)
            changed = bytearray(blink[:last + 1])
            changed[last // 2] ^= 0x01
            other = hex_file(SREC_CAT, bytes(changed), 0, work, "other")
            with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--hold-until-input") as chip:
                code, out, _ = finish(chip.flasher(FLASHER, f"-V{other}"), timeout=60)
                self.assertEqual(code, 1, out)
                self.assertTrue(out.endswith(": 00000 - %05X failed!\nVerify-Error\n" % last), out)
                chip.stop()
                self.assertEqual(chip.flash()[:fw.app_size], blink)
                self.assertEqual(chip.stats()["pages_erased"], "0")

    def test_image_larger_than_the_application_area_is_refused(self):
        # One byte at the first address of the boot section.
        for mcu in CHIPS:
            with self.subTest(chip=mcu):
                fw = firmware(mcu)
                with tempfile.TemporaryDirectory() as work:
                    too_large = hex_file(SREC_CAT, b"\x00", fw.app_size, work, "too-large")
                    with Chip(SIMCHIP, fw) as chip:
                        code, out, _ = finish(chip.flasher(FLASHER, f"-P{too_large}"),
                                              timeout=60)
                        self.assertEqual(code, 1, out)
                        self.assertTrue(out.endswith(f"Size available: {fw.app_size} Byte\n"
                                                     "Hex-file to large for target!\n"), out)
                        chip.stop()
                        self.assertEqual(chip.stats()["pages_erased"], "0")
                        self.assertEqual(chip.flash()[fw.app_size:], fw.boot_section())


class Chips(unittest.TestCase):
    def test_every_chip_file_is_built(self):
        # The chip files are the one list: a new one is built without naming it anywhere.
        files = os.listdir(os.path.join(os.environ["FIRMWARE_SOURCE_DIR"], "chips"))
        self.assertEqual(sorted(CHIPS), sorted(name[:-len(".cmake")] for name in files
                                               if name.endswith(".cmake")))

    def test_fast_variants_of_every_rate_each_chip_takes(self):
        # The build makes a chip's variant at every fast rate up to the fastest its file
        # allows (a bit of at least min_bit_cycles cycles), and none faster.
        built = {(fw.mcu, fw.baud) for fw in fast_firmware()}
        for mcu in CHIPS:
            fw = firmware(mcu)
            fastest = fw.frequency // int(fw.layout["min_bit_cycles"])
            for baud in FAST_RATES:
                with self.subTest(chip=mcu, baud=baud):
                    self.assertEqual((mcu, baud) in built, baud <= fastest)

    def test_the_device_list_names_every_chip(self):
        # The list beside the flasher (the one built into it is the same text) gets each
        # chip's line from the chip files, once.
        with open(os.path.join(os.path.dirname(FLASHER), "flasher.DEF")) as f:
            lines = f.read().splitlines()
        for mcu in CHIPS:
            with self.subTest(chip=mcu):
                layout = firmware(mcu).layout
                self.assertEqual([line for line in lines if line.startswith(layout["signature"])],
                                 [f"{layout['signature']} : {layout['name']}"])

    def test_readme_fuse_table_follows_the_chip_files(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme) as f:
            rows = {cells[0]: cells[1:] for cells in
                    ([c.strip() for c in line.strip().strip("|").split("|")]
                     for line in f if line.startswith("| ATmega"))}
        for mcu in CHIPS:
            with self.subTest(chip=mcu):
                fw = firmware(mcu)
                words = int(fw.layout["boot_bytes"]) // 2
                self.assertEqual(rows[fw.layout["name"]], [
                    f"{words} words, BOOTSZ1..0 = {fw.layout['bootsz']}",
                    f"0x{fw.app_size:X}", f"{fw.app_size} bytes", fw.layout["high_fuse"]])


class Start(unittest.TestCase):
    def test_application_in_place_starts_after_a_quiet_wait(self):
        fw = firmware("atmega328p")
        wait = int(fw.layout["wait_ms"]) / 1000
        with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--watch-pin", fw.led,
                  "--exit-after-toggles", "2") as chip:
            self.assertEqual(chip.wait(timeout=10), 0, chip.error_text())
            stats = chip.stats()
            self.assertEqual(stats["application_started"], "1")
            self.assertGreaterEqual(float(stats["application_start_s"]), wait)
            self.assertLess(float(stats["application_start_s"]), wait + 0.05)


class ResetWhileWaiting(unittest.TestCase):
    def test_a_reset_at_any_moment_of_the_wait_connects_at_once(self):
        # A board that runs its application while the flasher waits, reset by hand a
        # while later: the bootloader's start-up and one init string later the flasher
        # is in, however long the chip ran before. The chip's clock must not jump at the
        # reset, and with the watchdog fuse the reset must not end in watchdog resets.
        fw = firmware("atmega328p")
        for options, moment in (((), 0.3), ((), 1.4), ((), 3.1),
                                (("--wdton", "--stop-at-application"), 1.4)):
            with self.subTest(options=options, moment=moment), \
                    Chip(SIMCHIP, fw, "--flash-hex", fw.blink, *options) as chip:
                chip.wait_for_event("application")
                run = chip.flasher(FLASHER, "-W20")
                try:
                    started = time.monotonic()
                    head = read_until(run, rb"Baud:")
                    # The stimulus, at its moment of the wait (not a wait for a state).
                    time.sleep(max(0.0, started + moment - time.monotonic()))
                    self.assertNotIn(b"Connected", head)
                    chip.reset()
                    reset_at = time.monotonic()
                    head += read_until(run, rb"Connected", timeout=5)
                    connected = time.monotonic() - reset_at
                    code, out, _ = finish(run, timeout=30)
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.communicate()
                self.assertEqual(code, 0, head.decode("latin-1") + out)
                self.assertLess(connected, 1.5)
                chip.stop()
                stats = chip.stats()
                # Once the run has ended, the example application does not feed the
                # watchdog: its resets then are its own.
                self.assertEqual(int(stats["resets"]) - int(stats["watchdog_resets"]), 1)
                self.assertLess(float(stats["sim_seconds"]), float(stats["wall_seconds"]) + 0.1)
                check_chip_rules(self, stats)


class Watchdog(unittest.TestCase):
    def test_bootloader_feeds_an_always_on_watchdog(self):
        # With the WDTON fuse the watchdog resets the chip 16 ms after the last WDR: the
        # bootloader feeds it while it waits for the host, for its flash and for the
        # EEPROM, so that a whole run goes through without a reset.
        fw = firmware("atmega328p")
        with Chip(SIMCHIP, fw, "--wdton", "--stop-at-application") as chip:
            run = chip.flasher(FLASHER, f"-P{fw.blink}", f"-V{fw.blink}")
            code, out, _ = finish(run, timeout=60)
            self.assertEqual(code, 0, out)
            chip.wait_for_event("application")
            chip.stop()
            stats = chip.stats()
            self.assertEqual(stats["watchdog_resets"], "0")
            self.assertEqual(stats["application_started"], "1")
            check_chip_rules(self, stats)


if __name__ == "__main__":
    unittest.main()
