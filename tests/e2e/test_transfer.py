"""The flasher binary programming and verifying the simulated target from hex files
made by srec_cat (scripts/make_hex_fixtures.sh), over a pseudo-terminal."""
import os
import re
import time
import unittest

from harness import ELAPSED, FIXTURES, Target, finish, flasher
from quillon_testing.flasher_process import as_shown, connected_line, highest_address, pass_line
from quillon_testing.pty_tools import SIMTARGET_DEVICE_LINES


def fixture(name):
    return os.path.join(FIXTURES, name)


def expected_flash(name):
    with open(fixture(name + ".flash"), "rb") as f:
        return f.read()


def program_and_verify(test, name, *options, baud=None, fast=False, terminal=False):
    """Programs and verifies fixture `name` (at `baud`, above 115200 with `fast`: -F); the
    flash must equal srec_cat's image of it, and the output (on a terminal with
    `terminal`, else on a pipe) be the run's. Returns the target's counters."""
    return program_and_verify_output(test, name, *options, baud=baud, fast=fast,
                                     terminal=terminal)[0]


def program_and_verify_output(test, name, *options, baud=None, fast=False, terminal=False):
    """program_and_verify; the target's counters and the output."""
    path = fixture(name + ".hex")
    rate = ([f"-B{baud}"] if baud else []) + (["-F"] if fast else [])
    with Target(*options) as target:
        code, out, _ = finish(flasher(*rate, f"-P{path}", f"-V{path}", com=1, device=target.path,
                                      terminal=terminal), timeout=200)
        test.assertEqual(code, 0, out)
        target.wait()
        flash = expected_flash(name)
        test.assertEqual(target.flash(), flash)
        last = highest_address(flash)
        wire = " (One wire)" if "--one-wire" in options else ""
        head = connected_line(1, baud or 115200, wire, terminal) + SIMTARGET_DEVICE_LINES
        test.assertRegex(out, "^" + re.escape(
            head + pass_line("Program", path, 256, last, terminal)
            + pass_line("Verify", path, 256, last, terminal) + "CRC: o.k.\n") + ELAPSED + "\n$")
        return target.stats(), out


class ProgramAndVerify(unittest.TestCase):
    def test_small_files(self):
        # A gap and a first record above 0 (linear form); CRLF line ends. On a terminal the
        # progress fields are rewritten in place; a pipe gets no backspace, and reads as
        # the terminal ends up showing the run.
        for name in ("gaps", "crlf"):
            with self.subTest(file=name):
                _, on_terminal = program_and_verify_output(self, name, terminal=True)
                _, on_pipe = program_and_verify_output(self, name)
                self.assertIn("\b", on_terminal)
                self.assertNotIn("\b", on_pipe)
                self.assertEqual(re.sub(ELAPSED, "", as_shown(on_terminal)),
                                 re.sub(ELAPSED, "", on_pipe))

    def test_rates_above_115200_with_the_fast_lane(self):
        # Paced at the rate the flasher set: at 3 MBaud a byte lasts 3.3 µs, and the
        # pacing, the answer timeouts and the block acknowledgements must all still hold.
        for baud in (1000000, 3000000):
            with self.subTest(baud=baud):
                stats = program_and_verify(self, "gaps", "--pace", "--expect-baud", str(baud),
                                           baud=baud, fast=True)
                self.assertEqual(stats["line_baud"], str(baud))
                self.assertEqual(stats["baud_mismatch"], "0")


class Failures(unittest.TestCase):
    def run_flasher(self, *args, options=(), flash_size=None, timeout=60, terminal=False):
        extra = list(options) + (["--flash-size", str(flash_size)] if flash_size else [])
        with Target(*extra, runs=0) as target:
            proc = flasher(*args, com=1, device=target.path, terminal=terminal)
            code, out, _ = finish(proc, timeout=timeout)
            return code, out

    def test_missing_file(self):
        code, out = self.run_flasher("-P/nonexistent/x.hex")
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("Size available: 131072 Byte\nFile /nonexistent/x.hex open failed !\n"
                                     "Program-Error\n"), out)

    def test_what_is_no_file_is_refused_at_once(self):
        # A directory, what reads for ever, a terminal that would wait for input: none of
        # them is read (a device is not even opened).
        for name in ("/tmp", "/dev/null", "/dev/zero", "/dev/urandom", "/dev/ptmx"):
            with self.subTest(file=name):
                start = time.monotonic()
                code, out = self.run_flasher(f"-P{name}", timeout=10)
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(code, 1)
                self.assertTrue(out.endswith(f"Size available: 131072 Byte\nFile {name} "
                                             "open failed !\nProgram-Error\n"), out)

    def test_image_larger_than_the_flash(self):
        code, out = self.run_flasher(f"-P{fixture('segment.hex')}", flash_size=0x8000)
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith("Size available: 32768 Byte\nHex-file to large for target!\n"), out)

    def test_failed_block(self):
        # The field shows the block that failed, rewritten to it on a terminal.
        path = fixture("gaps.hex")
        rewritten = "00000" + "".join("\b" * 5 + "%05X" % v for v in (0x100, 0x200, 0x300, 0x400))
        for terminal, field in ((True, rewritten), (False, "00400")):
            with self.subTest(terminal=terminal):
                code, out = self.run_flasher(f"-P{path}", f"-V{path}", options=["--fail-block", "3"],
                                             terminal=terminal)
                self.assertEqual(code, 1)
                self.assertIn(f"Program {path}: 00000 - {field} failed!\nProgram-Error\n", out)

    def test_verify_not_offered(self):
        path = fixture("gaps.hex")
        code, out = self.run_flasher(f"-V{path}", options=["--no-verify"])
        self.assertEqual(code, 0, out)
        self.assertIn("Size available: 131072 Byte\nVerify not available\nCRC: o.k.\n", out)

    def test_crc_mismatch_at_the_end(self):
        path = fixture("gaps.hex")
        code, out = self.run_flasher(f"-P{path}", options=["--corrupt", "to:2000"])
        self.assertEqual(code, 1)
        self.assertTrue(out.endswith(" successful\nCRC-Error\n"), out)


if __name__ == "__main__":
    unittest.main()
