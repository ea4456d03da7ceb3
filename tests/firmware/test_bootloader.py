"""The AVR bootloader (firmware/) in simulated chips: the real flasher programs and
verifies images over the chip's pseudo-terminal, and a raw link provokes the answers that
the flasher never asks for. Every run also holds the chip to its rules: no receive
overrun (a byte lost in the chip's receiver), no frame error, no SPM while SPM is busy,
nothing written to the boot section, no application code run while its section is being
written."""
import os
import re
import tempfile
import time
import unittest

from quillon_testing.chip import Chip, Firmware, crc16, escaped
from quillon_testing.flasher_process import ELAPSED, finish, highest_address, pass_line
from quillon_testing.images import flash_image, hex_file
from quillon_testing.images import image as random_image

FLASHER = os.environ["FLASHER"]
SIMCHIP = os.environ["SIMCHIP"]
FIRMWARE_DIR = os.environ["FIRMWARE_DIR"]
FIRMWARE_RATES_DIR = os.environ["FIRMWARE_RATES_DIR"]
SREC_CAT = os.environ.get("SREC_CAT", "srec_cat")

CHIPS = ("atmega328p", "atmega2560", "atmega1284p", "atmega644p")

ESCAPE, CMD_PROGRAM, CMD_START, CMD_CHECKCRC, CMD_VERIFY, CMD_END = 0xA5, 0x04, 0x05, 0x06, 0x07, 0x80
ANS_BADCOMMAND, ANS_ANSWER, ANS_CONTINUE, ANS_SUCCESS, ANS_FAIL = 0xA7, 0xA8, 0xA9, 0xAA, 0xAB


def firmware(mcu, baud=None):
    """The chip's build at the default rate, or at `baud` (built for the tests)."""
    directory = os.path.join(FIRMWARE_RATES_DIR, f"avr-{baud}") if baud else FIRMWARE_DIR
    return Firmware(directory, mcu)


def program_stream(test, link, fw, data):
    """A program stream of `data` over a raw link: ANS_CONTINUE after every block and
    ANS_SUCCESS at the end, asserted; no CRC check follows."""
    link.send([ESCAPE, CMD_PROGRAM])
    for start in range(0, len(data), fw.block):
        link.send(escaped(data[start:start + fw.block]))
        if start + fw.block <= len(data):
            test.assertEqual(link.read(1, timeout=2), bytes([ANS_CONTINUE]), f"block at {start}")
    link.send([ESCAPE, CMD_END])
    test.assertEqual(link.read(1, timeout=2), bytes([ANS_SUCCESS]))


def check_chip_rules(test, stats, *allowed):
    """The counters of what a real chip would refuse or lose are 0, but for `allowed`."""
    for counter in ("overruns", "frame_errors", "spm_while_busy", "spm_while_eeprom",
                    "spm_from_application", "boot_section_writes",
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
                self.assertTrue(out.endswith("\b" * 5 + "%05X failed!\nVerify-Error\n" % last), out)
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


class Line(unittest.TestCase):
    """The chip's receiver as a real one: two bytes of buffer and the shift register, so
    that a bootloader that looks away for longer than two frames loses a byte; and the
    host at its own rate, which frame errors punish when it is too far off the chip's."""

    def test_no_byte_lost_at_the_fastest_rate_each_chip_takes(self):
        # Back to back at the fastest rate the build accepts at 16 MHz: every page is
        # filled into the page buffer while the next bytes come in.
        for mcu, baud in ((mcu, 500000) for mcu in CHIPS):
            with self.subTest(chip=mcu, baud=baud):
                fw = firmware(mcu, baud)
                data = random_image(6 * fw.block + 100, 31)
                with Chip(SIMCHIP, fw, "--hold-until-input", "--host-baud", str(baud),
                          "--stop-at-application") as chip:
                    with chip.link() as link:
                        link.wake()
                        program_stream(self, link, fw, data)
                    chip.stop()
                    stats = chip.stats()
                    self.assertEqual(float(stats["uart_rate"]), baud)
                    self.assertGreater(int(stats["host_bytes"]), len(data))
                    filled = -len(data) % fw.page
                    self.assertEqual(chip.flash()[:len(data) + filled], data + b"\xff" * filled)
                    check_chip_rules(self, stats)

    def test_host_rate_against_the_chips(self):
        # The default build runs its UART at 117647 Baud for 115200: a host at exactly
        # 115200 is within the receiver's range, one at 108000 (8 % slower) is not.
        fw = firmware("atmega328p")
        for host, heard in ((115200, True), (108000, False)):
            with self.subTest(host=host):
                with Chip(SIMCHIP, fw, "--hold-until-input", "--host-baud", str(host)) as chip:
                    with chip.link() as link:
                        if heard:
                            link.wake()
                        else:
                            self.assertRaises(AssertionError, link.wake, 1.0)
                    chip.stop()
                    stats = chip.stats()
                    self.assertEqual(float(stats["host_rate"]), host)
                    self.assertEqual(stats["frame_errors"] == "0", heard, stats["frame_errors"])

    def test_frame_error_fails_the_stream(self):
        # Noise breaks one stop bit inside the first block of a program stream: the byte
        # may look right, but the stream fails at that block and page 0 stays erased.
        fw = firmware("atmega328p")
        data = random_image(2 * fw.block, 32)
        with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--hold-until-input", "--noisy-byte",
                  "300") as chip:
            with chip.link() as link:
                link.wake()
                link.send([ESCAPE, CMD_PROGRAM])
                link.send(escaped(data[:fw.block]))
                self.assertEqual(link.read(1, timeout=2), bytes([ANS_FAIL]))
                link.send(escaped(data[fw.block:]) + bytes([ESCAPE, CMD_END]))
                self.assertEqual(link.read(2, timeout=2), bytes([ANS_FAIL, ANS_FAIL]))
            chip.stop()
            stats = chip.stats()
            self.assertEqual(stats["frame_errors"], "1")
            self.assertEqual(chip.flash()[:fw.page], b"\xff" * fw.page)


class PageZero(unittest.TestCase):
    """Page 0 holds the reset vector: an image that a CRC check has not proven whole never
    runs. After a CRC check in the run, page 0 waits in RAM from the end of the program
    stream until the next CRC check passes; without one in the run it is written at the
    stream's end."""

    def test_page0_waits_for_the_crc_check(self):
        fw = firmware("atmega328p")
        data = random_image(2 * fw.block + 300, 41)
        # Before the stream: a CRC check or none. After it: a verify stream of the image,
        # then a CRC check (right or wrong) or none, then CMD_START.
        cases = (("checked run, check passes", True, "right", True),
                 ("checked run, check fails", True, "wrong", False),
                 ("checked run, no check after the stream", True, None, False),
                 ("run without CRC checks", False, None, True))
        for name, checked, check_after, runs in cases:
            with self.subTest(name):
                with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--hold-until-input",
                          "--stop-at-application") as chip:
                    with chip.link() as link:
                        link.wake()
                        if checked:
                            link.check_crc()
                        program_stream(self, link, fw, data)
                        link.send([ESCAPE, CMD_VERIFY])
                        self.assertEqual(link.read(1), bytes([ANS_CONTINUE]))
                        link.send(escaped(data) + bytes([ESCAPE, CMD_END]))
                        self.assertEqual(link.read(1, timeout=2), bytes([ANS_SUCCESS]))
                        if check_after:
                            answer = link.check_crc(wrong=check_after == "wrong")
                            self.assertEqual(answer, bytes([ANS_SUCCESS if runs else ANS_FAIL]))
                        link.send([ESCAPE, CMD_START])
                        if not runs:
                            self.assertEqual(link.wake(), bytes([0xA6]))
                    time.sleep(0.3)
                    chip.stop()
                    stats = chip.stats()
                    self.assertEqual(stats["application_started"], "1" if runs else "0")
                    page0 = data[:fw.page] if runs else b"\xff" * fw.page
                    self.assertEqual(chip.flash()[:fw.page], page0)
                    self.assertEqual(chip.flash()[fw.page:len(data)], data[fw.page:])
                    check_chip_rules(self, stats)

class Chips(unittest.TestCase):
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
            time.sleep(0.3)
            chip.stop()
            stats = chip.stats()
            self.assertEqual(stats["watchdog_resets"], "0")
            self.assertEqual(stats["application_started"], "1")
            check_chip_rules(self, stats)


class Protocol(unittest.TestCase):
    """What the bootloader answers to each command, byte for byte, over a raw link."""

    def test_answers(self):
        fw = firmware("atmega328p")
        signature = bytes.fromhex("1E950F")
        cases = (
            ("version", 0x00, bytes([ANS_ANSWER, 3, 0x01, 0x00, ANS_SUCCESS])),
            ("buffer size", 0x01, bytes([ANS_ANSWER, 3]) + fw.block.to_bytes(2, "big") + b"\xaa"),
            ("signature", 0x02, bytes([ANS_ANSWER, 4]) + signature + b"\xaa"),
            ("flash size", 0x03, bytes([ANS_ANSWER, 4]) + fw.app_size.to_bytes(3, "big") + b"\xaa"),
            ("sync", 0xA5, bytes([ANS_SUCCESS])),
            ("unknown command", 0x42, bytes([ANS_BADCOMMAND])),
            ("end outside a stream", CMD_END, b""),
        )
        with Chip(SIMCHIP, fw, "--hold-until-input") as chip, chip.link() as link:
            link.wake()
            for name, code, answer in cases:
                with self.subTest(command=name):
                    link.send([ESCAPE, code])
                    self.assertEqual(link.read(len(answer) + 1, timeout=0.3), answer)

    def test_crc_check(self):
        # The first check brings both ends into step; each later one covers the bytes sent
        # since the one before, its own ESCAPE CMD_CHECKCRC included. A host that never
        # sends its CRC gets ANS_FAIL after 2 s, and the bootloader answers again.
        fw = firmware("atmega328p")
        with Chip(SIMCHIP, fw, "--hold-until-input") as chip, chip.link() as link:
            link.wake()
            link.send([ESCAPE, CMD_CHECKCRC])
            self.assertEqual(link.read(1), bytes([ANS_CONTINUE]))
            link.send([0, 0])
            self.assertIn(link.read(1), (bytes([ANS_SUCCESS]), bytes([ANS_FAIL])))
            cases = (("right", 0, ANS_SUCCESS), ("wrong", 1, ANS_FAIL),
                     ("right again", 0, ANS_SUCCESS), ("never sent", None, ANS_FAIL),
                     ("right after that", 0, ANS_SUCCESS))
            for name, wrong, answer in cases:
                with self.subTest(crc=name):
                    link.send([ESCAPE, 0x00])
                    self.assertEqual(len(link.read(5)), 5)
                    link.send([ESCAPE, CMD_CHECKCRC])
                    self.assertEqual(link.read(1), bytes([ANS_CONTINUE]))
                    if wrong is None:
                        self.assertEqual(link.read(1, timeout=6), bytes([answer]))
                        continue
                    crc = crc16([ESCAPE, 0x00, ESCAPE, CMD_CHECKCRC]) ^ wrong
                    link.send([crc & 0xFF, crc >> 8])
                    self.assertEqual(link.read(1), bytes([answer]))

    def test_broken_stream_leaves_no_application(self):
        # A program stream over the example application with an escape that stands for no
        # data byte: the stream fails, page 0 stays erased, and the chip stays in the
        # bootloader when told to start the application.
        fw = firmware("atmega328p")
        data = random_image(fw.block + 100, 21)
        with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--hold-until-input") as chip:
            with chip.link() as link:
                link.wake()
                link.send([ESCAPE, CMD_PROGRAM])
                link.send(escaped(data[:fw.block]))
                self.assertEqual(link.read(1, timeout=2), bytes([ANS_CONTINUE]))
                link.send(escaped(data[fw.block:]) + bytes([ESCAPE, 0x00, 1, 2, ESCAPE, CMD_END]))
                self.assertEqual(link.read(1, timeout=2), bytes([ANS_FAIL]))
                link.send([ESCAPE, CMD_START])
                self.assertEqual(link.wake(), bytes([0xA6]))
            chip.stop()
            self.assertEqual(chip.flash()[:fw.page], b"\xff" * fw.page)
            stats = chip.stats()
            self.assertEqual(stats["application_started"], "0")
            check_chip_rules(self, stats)


if __name__ == "__main__":
    unittest.main()
