"""The flasher binary programming and verifying files across the 64 KiB boundary
(about 68 KiB on the line per pass, since every stream starts at address 0), paced runs
at 9600 Baud, on two wires and on one, and one-wire lines with an adapter's latency."""
import unittest

from harness import Target, finish, flasher
from test_transfer import fixture, program_and_verify


class AcrossTheWindow(unittest.TestCase):
    def test_address_records(self):
        # Segment (02) records (one of a segment that is no multiple of 0x1000), linear
        # (04) records, none at all (the loader carries into the next window), lower-case
        # digits, CR-only line ends.
        for name in ("segment", "segment_f40", "linear", "carry", "lower", "cr"):
            with self.subTest(file=name):
                program_and_verify(self, name)


class PacedLine(unittest.TestCase):
    def test_9600_baud(self):
        stats = program_and_verify(self, "k2", "--pace", "--page-write-us", "5000", baud=9600)
        self.assertEqual(stats["line_baud"], "9600")

    def test_9600_baud_one_wire_with_latency(self):
        stats = program_and_verify(self, "gaps", "--pace", "--one-wire", "--echo-delay", "4",
                                   baud=9600)
        self.assertEqual(stats["line_baud"], "9600")


class OneWireWithLatency(unittest.TestCase):
    """A one-wire line whose adapter hands everything on milliseconds late: the echoes
    still on their way when a stream ends must never pass for its answer."""

    def test_program_and_verify(self):
        for delay in ("1", "16"):
            with self.subTest(echo_delay=delay):
                program_and_verify(self, "gaps", "--pace", "--one-wire", "--echo-delay", delay)

    def test_program_and_verify_at_1_mbaud(self):
        # A millisecond's latency is a hundred echoes on their way at this rate.
        stats = program_and_verify(self, "gaps", "--pace", "--one-wire", "--echo-delay", "1",
                                   "--expect-baud", "1000000", baud=1000000, fast=True)
        self.assertEqual(stats["baud_mismatch"], "0")

    def test_refused_stream_never_ends_well(self):
        path = fixture("gaps.hex")
        for run in range(3):
            with self.subTest(run=run), Target("--pace", "--one-wire", "--echo-delay", "16",
                                               "--final-answer", "0xAB", runs=0) as target:
                code, out, _ = finish(flasher(f"-P{path}", com=1, device=target.path), timeout=60)
                self.assertEqual(code, 1, out)
                self.assertIn(" failed!\nProgram-Error\n", out)


if __name__ == "__main__":
    unittest.main()
