"""The fast variants of the AVR bootloader (firmware/avr-<rate>/) in simulated chips, with
the real flasher at their rates (-F): every rate each chip takes, and each chip's whole
application area at its fastest rate; every image programmed into an erased chip and then
again into the chip that holds it, which writes page 0 alone. The images begin with an
erased word, so that the bootloader starts no application between the two runs."""
import re
import tempfile
import unittest

from quillon_testing.chip import Chip
from quillon_testing.flasher_process import (ELAPSED, finish, pass_line, read_until,
                                             start_flasher)
from quillon_testing.images import hex_file
from quillon_testing.images import image as random_image
from test_bootloader import (FLASHER, SIMCHIP, SREC_CAT, check_chip_rules, fast_firmware,
                             nonblank_pages)


def test_image(size, seed):
    """A random image of `size` bytes that is no application to start."""
    return b"\xff\xff" + random_image(size - 2, seed)


class FastRates(unittest.TestCase):
    def program_twice(self, fw, data, seed):
        """Programs and verifies `data` into an erased chip at the build's rate, then once
        more into the same chip; checks the flash, the output and the page counts."""
        with tempfile.TemporaryDirectory() as work:
            path = hex_file(SREC_CAT, data, 0, work, f"image-{seed}")
            with Chip(SIMCHIP, fw, "--stop-at-application") as chip:
                last = len(data) - 1
                expected = re.escape(
                    fw.connected_line() + fw.device_lines()
                    + pass_line("Program", path, fw.block, last)
                    + pass_line("Verify", path, fw.block, last) + "CRC: o.k.\n") + ELAPSED
                for run in ("an erased chip", "the same image again"):
                    code, out, _ = finish(chip.flasher(FLASHER, f"-P{path}", f"-V{path}"),
                                          timeout=300)
                    self.assertEqual(code, 0, f"{run}: {out}")
                    self.assertRegex(out, "^" + expected + "\n$")
                chip.stop()
                filled = -len(data) % fw.page
                self.assertEqual(chip.flash()[:len(data) + filled], data + b"\xff" * filled)
                stats = chip.stats()
                self.assertEqual(float(stats["uart_rate"]), fw.baud)
                self.assertEqual(float(stats["host_rate"]), fw.baud)
                # Page 0 is erased and written by every program stream; the second one
                # writes no other page.
                self.assertEqual(stats["pages_erased"], "2")
                self.assertEqual(stats["pages_written"], str(len(nonblank_pages(fw, data)) + 1))
                check_chip_rules(self, stats)

    def test_every_rate_each_chip_takes(self):
        # 24 KiB and a part of a page, escaped bytes among them.
        for fw in fast_firmware():
            with self.subTest(chip=fw.mcu, baud=fw.baud):
                self.program_twice(fw, test_image(24 * 1024 + 77, 71), 71)

    def test_whole_application_area_at_each_chips_fastest_rate(self):
        # The NRWW pages below the boot section (which stop the CPU while they are
        # written) and, on the ATmega2560, addresses past 64 KiB and 128 KiB.
        fastest = {}
        for fw in fast_firmware():
            fastest[fw.mcu] = fw
        for seed, fw in enumerate(fastest.values(), start=81):
            with self.subTest(chip=fw.mcu, baud=fw.baud):
                self.program_twice(fw, test_image(fw.app_size, seed), seed)


class Restart(unittest.TestCase):
    def test_new_flasher_takes_over_at_each_chips_fastest_rate(self):
        # At 1 MBaud the new flasher's init strings come back to back: the bootloader,
        # still in the stream of the killed one, must recognise three in a row all the
        # same, give the stream up and connect.
        fastest = {fw.mcu: fw for fw in fast_firmware()}
        for fw in fastest.values():
            with self.subTest(chip=fw.mcu, baud=fw.baud), tempfile.TemporaryDirectory() as work:
                data = test_image(0x6000, 43)
                path = hex_file(SREC_CAT, data, 0, work, "long")
                with Chip(SIMCHIP, fw, "--stop-at-application") as chip:
                    # On a terminal of its own, where every block's progress shows.
                    first = start_flasher(FLASHER, "-C1", *fw.flasher_switches(), f"-P{path}",
                                          com=1, device=chip.path, terminal=True)
                    read_until(first, rb"Program .*: 00000 - 00000\x08{5}[0-9A-F]{5}",
                               timeout=30)
                    first.kill()
                    finish(first)
                    code, out, _ = finish(chip.flasher(FLASHER, f"-P{path}", f"-V{path}"),
                                          timeout=60)
                    self.assertEqual(code, 0, out)
                    self.assertTrue(out.startswith(fw.connected_line()), out)
                    chip.stop()
                    self.assertEqual(chip.flash()[:len(data)], data)
                    # The new host's first bytes come while the bootloader waits for its
                    # flash at a block's end, not reading: those may overrun.
                    check_chip_rules(self, chip.stats(), "overruns")


if __name__ == "__main__":
    unittest.main()
