"""The flasher binary programming and verifying files across the 64 KiB boundary
(about 68 KiB on the line per pass, since every stream starts at address 0), and a
paced run at 9600 Baud, on two wires and on one."""
import unittest

from test_transfer import program_and_verify


class AcrossTheWindow(unittest.TestCase):
    def test_address_records(self):
        # Segment (02) and linear (04) records, none at all (the loader carries into the
        # next window), lower-case digits, CR-only line ends.
        for name in ("segment", "linear", "carry", "lower", "cr"):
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


if __name__ == "__main__":
    unittest.main()
