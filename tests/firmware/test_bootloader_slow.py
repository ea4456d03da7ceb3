"""The AVR bootloader (firmware/) in simulated chips with whole application areas at line
rate (about a minute for the ATmega2560's 254 KiB), and runs that are cut short: a reset
while programming, a stream that runs past the application area, a host that falls
silent, a flasher killed in its program pass; damaged images through the real flasher,
an application that jumps back into the bootloader, and the build's rate checks; the
line at each chip's fastest rates, page 0 held back until the CRC check, a leave
sequence damaged on the line after an image proven whole and after one that is not, and
the raw protocol's answers."""
import os
import re
import subprocess
import tempfile
import time
import unittest

from quillon_testing.chip import Chip, crc16, escaped
from quillon_testing.flasher_process import ELAPSED, finish, pass_line, read_until
from quillon_testing.images import flash_image, hex_file
from quillon_testing.images import image as random_image
from quillon_testing.processes import wait_until
from test_bootloader import (ANS_ANSWER, ANS_BADCOMMAND, ANS_CONTINUE, ANS_FAIL, ANS_SUCCESS,
                             CHIPS, CMD_CHECKCRC, CMD_END, CMD_PROGRAM, CMD_START, CMD_SYNC,
                             CMD_VERIFY, ESCAPE, FLASHER, SIMCHIP, SREC_CAT, check_chip_rules,
                             fast_firmware, firmware, nonblank_pages)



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


class WholeApplicationArea(unittest.TestCase):
    def test_random_image_up_to_the_boot_section(self):
        # Every page of the application area, the NRWW pages below the boot section
        # (which stop the CPU while they are written) and, on the ATmega2560, addresses
        # past 64 KiB and 128 KiB.
        for seed, mcu in enumerate(CHIPS, start=51):
            with self.subTest(chip=mcu):
                fw = firmware(mcu)
                data = random_image(fw.app_size, seed)
                with tempfile.TemporaryDirectory() as work:
                    path = hex_file(SREC_CAT, data, 0, work, "full")
                    with Chip(SIMCHIP, fw, "--stop-at-application") as chip:
                        run = chip.flasher(FLASHER, f"-P{path}", f"-V{path}")
                        code, out, _ = finish(run, timeout=300)
                        self.assertEqual(code, 0, out)
                        last = fw.app_size - 1
                        self.assertRegex(out, "^" + re.escape(
                            fw.connected_line() + fw.device_lines()
                            + pass_line("Program", path, fw.block, last)
                            + pass_line("Verify", path, fw.block, last) + "CRC: o.k.\n")
                            + ELAPSED + "\n$")
                        chip.stop()
                        image = flash_image(SREC_CAT, path, fw.app_size, work)
                        self.assertEqual(image, data)
                        self.assertEqual(chip.flash(), image + fw.boot_section())
                        stats = chip.stats()
                        # An erased chip: page 0 is erased (as every program stream
                        # erases it first), every other page only written, but for those
                        # of only 0xFF, which the erased flash holds already.
                        written = nonblank_pages(fw, data)
                        self.assertEqual(stats["pages_erased"], "1")
                        self.assertEqual(stats["pages_written"], str(len(written)))
                        nrww_written = [p for p in written if p >= fw.nrww_start]
                        self.assertEqual(stats["nrww_stalls"], str(len(nrww_written)))
                        check_chip_rules(self, stats)


class CutShort(unittest.TestCase):
    def test_reset_while_programming_leaves_the_chip_in_the_bootloader(self):
        # The chip holds another image, so that every page is erased before it is written,
        # and is reset as it erases its sixth page: the flasher's run fails, page 0 stays
        # erased, so the chip waits in the bootloader past its quiet time instead of
        # starting half an application, and the next run programs it.
        fw = firmware("atmega328p")
        wait = int(fw.layout["wait_ms"]) / 1000
        with tempfile.TemporaryDirectory() as work:
            path = hex_file(SREC_CAT, random_image(0x1000, 61), 0, work, "cut")
            other = hex_file(SREC_CAT, random_image(0x1000, 62), 0, work, "other")
            blink = flash_image(SREC_CAT, fw.blink, fw.app_size, work)
            with Chip(SIMCHIP, fw, "--flash-hex", other, "--reset-at-erase", "6", "--watch-pin",
                      fw.led, "--exit-after-toggles", "2") as chip:
                code, out, _ = finish(chip.flasher(FLASHER, f"-P{path}"), timeout=60)
                self.assertEqual(code, 1, out)
                self.assertTrue(out.endswith(" failed!\nProgram-Error\n"), out)
                reset = float(chip.stats_now()["last_reset_s"])
                chip.wait_for_chip_time(reset + wait + 0.3)  # past the quiet wait
                run = chip.flasher(FLASHER, f"-P{fw.blink}", f"-V{fw.blink}")
                code, out, _ = finish(run, timeout=60)
                self.assertEqual(code, 0, out)
                self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
                stats = chip.stats()
                self.assertEqual(stats["resets"], "1")
                # In the chip's time (which may lag behind the wall clock on a busy
                # machine): the application did not start at the quiet time after the
                # reset, but after the second run.
                self.assertGreater(float(stats["application_start_s"]),
                                   float(stats["last_reset_s"]) + wait + 0.2)
                self.assertEqual(chip.flash()[:2 * fw.page], blink[:2 * fw.page])
                check_chip_rules(self, stats)

    def test_stream_past_the_application_area_fails(self):
        # One block more than the application area holds: the program stream fails at
        # that block and at its end, and writes neither the boot section nor page 0; a
        # verify stream of the same length fails, one of the area alone matches.
        fw = firmware("atmega328p")
        data = random_image(fw.app_size + fw.block, 71)
        written = b"\xff" * fw.page + data[fw.page:fw.app_size]
        with Chip(SIMCHIP, fw, "--hold-until-input", "--stop-at-application") as chip:
            with chip.link() as link:
                link.wake()
                link.send([ESCAPE, CMD_PROGRAM])
                for start in range(0, len(data), fw.block):
                    link.send(escaped(data[start:start + fw.block]))
                    answer = ANS_CONTINUE if start < fw.app_size else ANS_FAIL
                    self.assertEqual(link.read(1, timeout=2), bytes([answer]), start)
                link.send([ESCAPE, CMD_END])
                self.assertEqual(link.read(1, timeout=2), bytes([ANS_FAIL]))
                for name, image, answer in (("past the area", data, ANS_FAIL),
                                            ("the area", written, ANS_SUCCESS)):
                    with self.subTest(verify=name):
                        link.send([ESCAPE, CMD_VERIFY])
                        self.assertEqual(link.read(1), bytes([ANS_CONTINUE]))
                        link.send(escaped(image) + bytes([ESCAPE, CMD_END]))
                        self.assertEqual(link.read(1, timeout=5), bytes([answer]))
                link.send([ESCAPE, CMD_START])
                self.assertEqual(link.wake(), bytes([0xA6]))
            chip.stop()
            self.assertEqual(chip.flash(), written + fw.boot_section())
            stats = chip.stats()
            self.assertEqual(stats["application_started"], "0")
            check_chip_rules(self, stats)

    def test_silent_host_ends_the_stream(self):
        # A program stream over the example application whose host falls silent: after
        # 2 s the bootloader gives the stream up as failed, without the application.
        fw = firmware("atmega328p")
        with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--hold-until-input") as chip:
            with chip.link() as link:
                link.wake()
                link.send([ESCAPE, CMD_PROGRAM])
                link.send(escaped(random_image(100, 81)))
                sent = time.monotonic()
                self.assertEqual(link.read(1, timeout=4), bytes([ANS_FAIL]))
                self.assertGreater(time.monotonic() - sent, 1.9)
                self.assertEqual(link.wake(), bytes([0xA6]))
            chip.stop()
            self.assertEqual(chip.flash()[:fw.page], b"\xff" * fw.page)
            check_chip_rules(self, chip.stats())


class DamagedImage(unittest.TestCase):
    def test_damaged_image_never_runs(self):
        # A bit of the program stream flipped on the line, the frame sound: the stream
        # ends well, but the verify or the final CRC check fails, and the leave sequence
        # that the flasher sends finds no application to start.
        fw = firmware("atmega328p")
        wait = int(fw.layout["wait_ms"]) / 1000
        # Which byte the flip hits depends on how many init strings went before it: no byte
        # of the image may turn into an escape or out of one (XOFF, ESCAPE and their
        # neighbours in the lowest bit), or the stream itself would fail.
        data = bytes(b ^ 0x40 if b in (0x12, 0x13, 0xA4, 0xA5) else b
                     for b in random_image(0x1000, 42))
        with tempfile.TemporaryDirectory() as work:
            path = hex_file(SREC_CAT, data, 0, work, "damaged")
            for passes, error in ((("-P", "-V"), "Verify-Error"), (("-P",), "CRC-Error")):
                with self.subTest(error=error):
                    with Chip(SIMCHIP, fw, "--flash-hex", fw.blink, "--flip-bit", "2000",
                              "--hold-until-input") as chip:
                        run = chip.flasher(FLASHER, *(f"{p}{path}" for p in passes))
                        code, out, _ = finish(run, timeout=60)
                        self.assertEqual(code, 1, out)
                        self.assertTrue(out.endswith(error + "\n"), out)
                        # Past the quiet wait that would start an application.
                        ended = float(chip.stats_now()["sim_seconds"])
                        chip.wait_for_chip_time(ended + wait + 0.3)
                        chip.stop()
                        stats = chip.stats()
                        self.assertEqual(stats["application_started"], "0")
                        self.assertEqual(chip.flash()[:fw.page], b"\xff" * fw.page)
                        flash = chip.flash()[fw.page:len(data)]
                        self.assertEqual(sum(a != b for a, b in zip(flash, data[fw.page:])), 1)
                        check_chip_rules(self, stats)


class Restart(unittest.TestCase):
    def test_new_flasher_connects_after_a_killed_one(self):
        # The flasher killed in its program pass, a new one started at once, without a
        # reset: the bootloader, still in the stream, recognises the new init strings, gives
        # the stream up, and the new run programs and starts the example application.
        fw = firmware("atmega328p")
        with tempfile.TemporaryDirectory() as work:
            path = hex_file(SREC_CAT, random_image(0x4000, 43), 0, work, "long")
            with Chip(SIMCHIP, fw, "--watch-pin", fw.led, "--exit-after-toggles", "2") as chip:
                first = chip.flasher(FLASHER, f"-P{path}")
                try:
                    read_until(first, rb"Program", timeout=30)
                    # Well into the stream: a page of it written.
                    wait_until("a page written",
                               lambda: chip.stats_now()["pages_written"] != "0")
                finally:
                    first.kill()
                    first.communicate()
                started = time.monotonic()
                run = chip.flasher(FLASHER, f"-P{fw.blink}", f"-V{fw.blink}")
                code, out, _ = finish(run, timeout=60)
                self.assertEqual(code, 0, out)
                self.assertTrue(out.startswith(fw.connected_line()), out)
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(chip.wait(timeout=30), 0, chip.error_text())
                stats = chip.stats()
                self.assertEqual(stats["application_started"], "1")
                self.assertEqual(stats["resets"], "0")
                # The new host's init strings come while the bootloader waits for its flash
                # at a block's end, not reading: those bytes may overrun.
                check_chip_rules(self, stats, "overruns")


class Reentry(unittest.TestCase):
    def test_application_that_jumps_back_is_started_again(self):
        # The test application changes its LED, leaves timer 1 in a PWM mode with an
        # EEPROM write running and jumps into the bootloader, which must see its quiet
        # wait out and start it again: three LED changes, without a reset.
        for mcu in CHIPS:
            with self.subTest(chip=mcu):
                fw = firmware(mcu)
                wait = int(fw.layout["wait_ms"]) / 1000
                with Chip(SIMCHIP, fw, "--flash-hex", fw.path(f"reenter-{mcu}.hex"),
                          "--watch-pin", fw.led, "--exit-after-toggles", "3") as chip:
                    self.assertEqual(chip.wait(timeout=5 + 3 * wait), 0, chip.error_text())
                    stats = chip.stats()
                    self.assertEqual(stats["resets"], "0")
                    self.assertGreaterEqual(float(stats["sim_seconds"]), 3 * wait)
                    check_chip_rules(self, stats)


class BuildRates(unittest.TestCase):
    def test_rates_the_chips_cannot_take_are_refused(self):
        # 230400 at 16 MHz runs at 222222 (-3.5 %), too close to the end of the receiver's
        # range; 2 MBaud is faster than the bootloader keeps up with.
        cases = (
            ("115200", "atmega328p;atmega2560", False, None),
            ("230400", "atmega328p", False, "less than 1.5 % of the receiver's range"),
            ("230400", "atmega328p", True, None),
            ("1000000", "atmega328p;atmega2560", False, None),
            ("2000000", "atmega328p", False, "at most 1000000 Baud"),
            ("2000000", "atmega2560", True, None),
        )
        for baud, mcus, unchecked, refusal in cases:
            with self.subTest(baud=baud, chips=mcus, unchecked=unchecked):
                with tempfile.TemporaryDirectory() as build:
                    source = os.environ["FIRMWARE_SOURCE_DIR"]
                    result = subprocess.run(
                        [os.environ["CMAKE_COMMAND"], "-S", source, "-B", build,
                         f"-DCMAKE_TOOLCHAIN_FILE={source}/avr-gcc.cmake", f"-DBOOT_BAUD={baud}",
                         f"-DBOOT_MCUS={mcus}", f"-DBOOT_BAUD_UNCHECKED={'ON' if unchecked else 'OFF'}"],
                        capture_output=True, text=True)
                    text = " ".join(result.stderr.split())
                    if refusal:
                        self.assertNotEqual(result.returncode, 0)
                        self.assertIn(refusal, text)
                    else:
                        self.assertEqual(result.returncode, 0, text)


class Line(unittest.TestCase):
    """The chip's receiver as a real one: two bytes of buffer and the shift register, so
    that a bootloader that looks away for longer than two frames loses a byte; and the
    host at its own rate, which frame errors punish when it is too far off the chip's."""

    def test_no_byte_lost_at_each_rate_a_chip_takes(self):
        # Back to back at every fast rate of the build, up to 1 MBaud (160 CPU cycles a
        # byte at 16 MHz): every page is compared and filled into the page buffer while the
        # next bytes come in, and the verify stream that follows has no pause at all.
        builds = fast_firmware()
        self.assertTrue(builds, "no fast variant built")
        for fw in builds:
            with self.subTest(chip=fw.mcu, baud=fw.baud):
                baud = fw.baud
                data = random_image(6 * fw.block + 100, 31)
                with Chip(SIMCHIP, fw, "--hold-until-input", "--host-baud", str(baud),
                          "--stop-at-application") as chip:
                    with chip.link() as link:
                        link.wake()
                        program_stream(self, link, fw, data)
                        link.send([ESCAPE, CMD_VERIFY])
                        self.assertEqual(link.read(1, timeout=2), bytes([ANS_CONTINUE]))
                        link.send(escaped(data) + bytes([ESCAPE, CMD_END]))
                        self.assertEqual(link.read(1, timeout=5), bytes([ANS_SUCCESS]))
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
                        if runs:
                            chip.wait_for_event("application")
                        else:
                            # The bootloader answers: it started nothing (the chip would
                            # have frozen at the application).
                            self.assertEqual(link.wake(), bytes([0xA6]))
                    chip.stop()
                    stats = chip.stats()
                    self.assertEqual(stats["application_started"], "1" if runs else "0")
                    page0 = data[:fw.page] if runs else b"\xff" * fw.page
                    self.assertEqual(chip.flash()[:fw.page], page0)
                    self.assertEqual(chip.flash()[fw.page:len(data)], data[fw.page:])
                    check_chip_rules(self, stats)


def host_bytes_s(trace, frequency):
    """When the chip took each of the host's bytes, in seconds of the chip's time (from
    the --trace file, complete once the chip has ended)."""
    with open(trace) as f:
        return [int(fields[0]) / frequency for fields in (line.split() for line in f)
                if fields[1] == "h"]


class DamagedLeaveSequence(unittest.TestCase):
    """Noise on the line breaks the leave sequence's CMD_START or its escape byte: the
    flasher has ended with exit code 0 and a proven image, and the application must
    start all the same, after the quiet wait. An image that the connection did not prove
    whole stays as it was: the bootloader waits for its host."""

    def setUp(self):
        self.fw = firmware("atmega328p")
        self.wait_s = int(self.fw.layout["wait_ms"]) / 1000
        self.work = tempfile.TemporaryDirectory()
        image = flash_image(SREC_CAT, self.fw.blink, self.fw.app_size, self.work.name)
        self.image = image
        self.data = image[:len(image.rstrip(b"\xff"))]

    def tearDown(self):
        self.work.cleanup()

    def test_proven_image_starts_after_the_quiet_wait(self):
        fw = self.fw
        cases = (("escape byte of CMD_START damaged", [0xA4, CMD_START]),
                 ("CMD_START damaged into no command", [ESCAPE, CMD_START | 0x08]),
                 ("cut off before CMD_START", []))
        for name, tail in cases:
            with self.subTest(name):
                trace = os.path.join(self.work.name, "trace.txt")
                with Chip(SIMCHIP, fw, "--hold-until-input", "--watch-pin", fw.led,
                          "--exit-after-toggles", "2", "--trace", trace) as chip:
                    with chip.link() as link:
                        link.wake()
                        link.check_crc()
                        program_stream(self, link, fw, self.data)
                        self.assertEqual(link.check_crc(), bytes([ANS_SUCCESS]))
                        link.send([ESCAPE, CMD_END, ESCAPE, CMD_SYNC] + tail)
                        self.assertEqual(chip.wait(timeout=20), 0, chip.error_text())
                    stats = chip.stats()
                    self.assertEqual(stats["application_started"], "1")
                    quiet = (float(stats["application_start_s"])
                             - host_bytes_s(trace, fw.frequency)[-1])
                    self.assertGreaterEqual(quiet, self.wait_s)
                    self.assertLess(quiet, self.wait_s + 0.05)
                    self.assertEqual(chip.flash(), self.image + fw.boot_section())
                    check_chip_rules(self, stats)

    def test_image_not_proven_whole_waits_for_its_host(self):
        fw = self.fw
        # How the connection ends before the damaged leave sequence.
        cases = (("CRC check after the stream fails", "wrong"),
                 ("no CRC check after the stream", None),
                 ("no CRC check in the connection at all", "none"),
                 ("proven, then a new connection", "reconnect"))
        for name, ending in cases:
            with self.subTest(name):
                trace = os.path.join(self.work.name, "trace.txt")
                with Chip(SIMCHIP, fw, "--hold-until-input", "--watch-pin", fw.led,
                          "--trace", trace) as chip:
                    with chip.link() as link:
                        link.wake()
                        if ending != "none":
                            link.check_crc()
                        program_stream(self, link, fw, self.data)
                        if ending == "wrong":
                            self.assertEqual(link.check_crc(wrong=True), bytes([ANS_FAIL]))
                        elif ending == "reconnect":
                            self.assertEqual(link.check_crc(), bytes([ANS_SUCCESS]))
                            link.wake()
                        link.send([ESCAPE, CMD_END, ESCAPE, CMD_SYNC, 0xA4, CMD_START])
                        self.assertEqual(link.read(1), bytes([ANS_SUCCESS]))  # the sync's
                        # Silent for twice the quiet wait (the chip may run behind the
                        # clock): still the bootloader, which answers a new host.
                        self.assertEqual(link.read(1, timeout=2 * self.wait_s + 0.5), b"")
                        link.wake()
                    chip.stop()
                    stats = chip.stats()
                    self.assertEqual(stats["application_started"], "0")
                    self.assertEqual(stats["pin_changes"], "0")
                    check_chip_rules(self, stats)
                    # The silence, as the chip saw it, outlasted the quiet wait.
                    host = host_bytes_s(trace, fw.frequency)
                    silence = max(b - a for a, b in zip(host, host[1:]))
                    self.assertGreater(silence, self.wait_s + 0.05)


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
