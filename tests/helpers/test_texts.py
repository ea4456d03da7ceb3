"""The helpers that read text as a program does: a terminal's screen after backspaces
(as_shown), and an upload pattern split into words as the Arduino IDE splits it
(quoted_split)."""
import unittest

from quillon_testing.arduino import quoted_split
from quillon_testing.flasher_process import as_shown


class AsShown(unittest.TestCase):
    def test_backspaces_go_back_within_their_line(self):
        cases = (
            ("COM 1 at 115200 Baud:  \b/\b-\bConnected\n", "COM 1 at 115200 Baud: Connected\n"),
            ("x: 00000 - 00000\b\b\b\b\b00100\b\b\b\b\b000FF successful\n",
             "x: 00000 - 000FF successful\n"),
            ("ab\b\b\bc", "cb"),  # never back past the line's start
            ("one\ntwo\b\bX", "one\ntXo"),  # nor into the line before
        )
        for text, shown in cases:
            with self.subTest(text=text):
                self.assertEqual(as_shown(text), shown)


class QuotedSplit(unittest.TestCase):
    def test_quotes_keep_a_part_whole(self):
        cases = (
            ('"/a b/flasher" -C1 "-P/x y/S.hex"', ["/a b/flasher", "-C1", "-P/x y/S.hex"]),
            ("/bin/sh -c 'FLASHER_COM1=\"$0\" exec \"$@\"' \"/dev/ttyACM0\"",
             ["/bin/sh", "-c", 'FLASHER_COM1="$0" exec "$@"', "/dev/ttyACM0"]),
            ('a  "" b', ["a", "", "b"]),  # an empty quoted part is a word
            ("C:\\tools\\x.exe -V", ["C:\\tools\\x.exe", "-V"]),  # no escapes
        )
        for text, words in cases:
            with self.subTest(text=text):
                self.assertEqual(quoted_split(text), words)


if __name__ == "__main__":
    unittest.main()
