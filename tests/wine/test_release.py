"""scripts/pack-release.sh on the Windows build: the window program as built, the flasher
with its device list in a zip, the Arduino package for Windows, and checksums that
sha256sum accepts."""
import os
import re
import subprocess
import tempfile
import unittest
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WINDOWS_BUILD = os.path.dirname(os.environ["WINDOWS_BIN"])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class PackRelease(unittest.TestCase):
    def test_release_folder(self):
        with tempfile.TemporaryDirectory(prefix="release-") as dist:
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "pack-release.sh"),
                            WINDOWS_BUILD], check=True, cwd=ROOT, env=dict(os.environ, DIST=dist),
                           stdout=subprocess.DEVNULL, timeout=120)
            [version] = os.listdir(dist)
            out = os.path.join(dist, version)
            archive = f"flasher-{version}-windows-x64.zip"
            arduino = f"quillon-arduino-{version}-windows.zip"
            self.assertEqual(sorted(os.listdir(out)),
                             sorted(["quillon.exe", archive, arduino, "SHA256SUMS"]))
            bin_dir = os.path.join(WINDOWS_BUILD, "bin")
            self.assertEqual(read_bytes(os.path.join(out, "quillon.exe")),
                             read_bytes(os.path.join(bin_dir, "quillon.exe")))
            with zipfile.ZipFile(os.path.join(out, archive)) as z:
                self.assertEqual(sorted(z.namelist()), ["flasher.DEF", "flasher.exe"])
                for name in z.namelist():
                    self.assertEqual(z.read(name), read_bytes(os.path.join(bin_dir, name)), name)
            # The package to unpack into the sketchbook's hardware folder, with the
            # Windows flasher and the script its upload runs.
            with zipfile.ZipFile(os.path.join(out, arduino)) as z:
                names = set(z.namelist())
                avr = "quillon/avr/"
                for name in ("boards.txt", "platform.txt", "tools/upload.cmd",
                             "variants/dip40/pins_arduino.h"):
                    self.assertIn(avr + name, names)
                self.assertEqual(z.read(avr + "tools/flasher.exe"),
                                 read_bytes(os.path.join(bin_dir, "flasher.exe")))
                boards = z.read(avr + "boards.txt").decode()
                mcus = re.findall(r"^\w+\.build\.mcu=(\w+)$", boards, re.M)
                self.assertTrue(mcus, boards)
                for mcu in mcus:
                    self.assertIn(f"{avr}bootloaders/bootloader-{mcu}.hex", names)
            check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout.count(": OK"), 3)


if __name__ == "__main__":
    unittest.main()
