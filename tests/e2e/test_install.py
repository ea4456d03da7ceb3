"""cmake --install puts the programs and the device list side by side, and the window
program's desktop entry and icons where desktops look; the installed flasher finds its
device list."""
import os
import subprocess
import tempfile
import unittest

from harness import finish
from quillon_testing.pty_tools import SIMTARGET_DEVICE_LINES

BUILD_DIR = os.environ["BUILD_DIR"]
CMAKE = os.environ.get("CMAKE", "cmake")


class Install(unittest.TestCase):
    def test_installed_programs_and_device_list(self):
        with tempfile.TemporaryDirectory(prefix="flasher-install-") as prefix:
            subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            bin_dir = os.path.join(prefix, "bin")
            window = os.environ.get("FRONTEND") == "ON"
            # simchip where simavr was there to build it.
            self.assertEqual(sorted(set(os.listdir(bin_dir)) - {"simchip"}),
                             ["flasher", "flasher.DEF"] + (["quillon"] if window else [])
                             + ["simtarget"])
            if not window:
                return
            share = os.path.join(prefix, "share")
            self.assertTrue(os.path.isfile(os.path.join(share, "applications", "quillon.desktop")))
            for size in (16, 32, 48, 256):
                self.assertTrue(os.path.isfile(os.path.join(
                    share, "icons", "hicolor", f"{size}x{size}", "apps", "quillon.png")), size)
            proc = subprocess.Popen([os.path.join(bin_dir, "flasher"), "-D"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            code, out, _ = finish(proc, timeout=30)
            self.assertEqual(code, 0, out)
            self.assertIn(" Connected\n" + SIMTARGET_DEVICE_LINES, out)

    def test_device_list_names_common_chips(self):
        with open(os.path.join(os.path.dirname(os.environ["FLASHER"]), "flasher.DEF")) as f:
            names = dict(line.replace(" ", "").strip().split(":") for line in f if ":" in line)
        self.assertEqual(names["5A4D32"], "DEMO-MCU")
        self.assertEqual(names["1E950F"], "ATmega328P")
        self.assertEqual(names["1E9801"], "ATmega2560")
        self.assertEqual(len(names), len(set(names)))


if __name__ == "__main__":
    unittest.main()
