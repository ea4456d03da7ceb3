"""The Debian package: made by CPack from this build tree, installed with dpkg into a root
folder of its own (which holds nothing else), its desktop entry valid, its flasher
running from there, and lintian finding no error in it."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import finish
from quillon_testing.chip import built_chips
from quillon_testing.pty_tools import SIMTARGET_DEVICE_LINES

BUILD_DIR = os.environ["BUILD_DIR"]
ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
CPACK = os.path.join(os.path.dirname(os.environ.get("CMAKE", "cmake")), "cpack")


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


@unittest.skipUnless(shutil.which("dpkg") and shutil.which("lintian")
                     and shutil.which("desktop-file-validate"),
                     "dpkg, lintian and desktop-file-validate are needed")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="quillon-package-")
        run(CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
            "-B", cls.work.name)
        debs = [f for f in os.listdir(cls.work.name) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work.name, debs[0])
        # A root of its own: an empty dpkg database and nothing else.
        cls.root = os.path.join(cls.work.name, "root")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(cls.root, folder))
        open(os.path.join(cls.root, "var/lib/dpkg/status"), "w").close()
        run("dpkg", f"--root={cls.root}", "--force-depends", "--force-script-chrootless",
            "--log=/dev/null", "-i", cls.deb)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def installed(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_name_and_dependencies(self):
        self.assertRegex(os.path.basename(self.deb), r"^quillon_\d+\.\d+\.\d+_amd64\.deb$")
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout
        # Found by dpkg-shlibdeps in the programs themselves.
        for library in ("libc6", "libstdc++6", "libqt6widgets6", "libvterm0"):
            self.assertIn(library, depends)

    def test_files(self):
        for path in ("/usr/bin/flasher", "/usr/bin/quillon", "/usr/bin/simtarget",
                     "/usr/share/icons/hicolor/48x48/apps/quillon.png",
                     "/usr/share/icons/hicolor/scalable/apps/quillon.svg",
                     "/usr/share/doc/quillon/copyright", "/usr/share/doc/quillon/changelog.gz",
                     "/usr/share/quillon/arduino/quillon/avr/boards.txt",
                     "/usr/share/quillon/arduino/quillon/avr/platform.txt",
                     "/usr/share/quillon/arduino/quillon/avr/quillon.mk",
                     "/usr/share/quillon/arduino/quillon/avr/variants/dip40/pins_arduino.h",
                     "/usr/share/quillon/arduino/quillon/avr/tools/flasher"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(self.installed(path)))
        if os.path.isfile(os.path.join(BUILD_DIR, "bin", "simchip")):
            self.assertTrue(os.path.isfile(self.installed("/usr/bin/simchip")))
        if os.path.isdir(os.path.join(BUILD_DIR, "firmware", "avr")):
            for mcu in built_chips(os.path.join(BUILD_DIR, "firmware", "avr")):
                for path in (f"/usr/share/quillon/firmware/bootloader-{mcu}.hex",
                             f"/usr/share/quillon/arduino/quillon/avr/bootloaders/"
                             f"bootloader-{mcu}.hex"):
                    self.assertTrue(os.path.isfile(self.installed(path)), path)

    def test_desktop_entry(self):
        entry = self.installed("/usr/share/applications/quillon.desktop")
        checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout), (0, ""))
        with open(entry) as f:
            self.assertIn("Exec=/usr/bin/quillon\n", f.read())

    def test_installed_flasher_runs(self):
        demo = os.path.join(ROOT, "examples", "demo.hex")
        proc = subprocess.Popen([self.installed("/usr/bin/flasher"), "-D", f"-P{demo}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        code, out, _ = finish(proc, timeout=60)
        self.assertEqual(code, 0, out)
        self.assertIn(" Connected\n" + SIMTARGET_DEVICE_LINES, out)
        self.assertIn(" successful\nCRC: o.k.\n", out)

    def test_lintian_finds_no_error(self):
        report = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb],
                                capture_output=True, text=True)
        errors = [line for line in report.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], report.stdout)


if __name__ == "__main__":
    unittest.main()
