"""start_xvfb with the real Xvfb: every call gets a display of its own that takes
connections, passing over the numbers in use, and says so when none is left."""
import os
import subprocess
import unittest

from quillon_testing.processes import end_group
from quillon_testing.xvfb import start_xvfb

# Numbers no other test uses (the X11 window test takes 110 on, the Wine fixture 70 on).
NUMBERS = range(160, 190)


def screen_size(display):
    result = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                            timeout=10, env=dict(os.environ, DISPLAY=display))
    return result.stdout.split()


class StartXvfb(unittest.TestCase):
    def start(self, numbers):
        proc, display = start_xvfb(numbers)
        self.addCleanup(end_group, proc)
        return display

    def test_two_servers_from_one_range_get_two_displays(self):
        first = self.start(NUMBERS)
        second = self.start(NUMBERS)
        self.assertNotEqual(first, second)
        for display in (first, second):
            with self.subTest(display=display):
                self.assertEqual(screen_size(display), ["1024", "768"])

    def test_a_range_without_a_free_number_is_refused(self):
        taken = self.start(NUMBERS)
        with self.assertRaisesRegex(RuntimeError, "no free X display"):
            self.start([int(taken[1:])])


if __name__ == "__main__":
    unittest.main()
