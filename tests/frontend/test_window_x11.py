"""The window program (quillon) on an X display of its own with a window manager, driven
as a user drives it, with xdotool: Browse, the hex file's path typed into the dialog's
name box and confirmed with Return, one click on Flash; the flasher then programs
simtarget through the real console window.

Each test starts its own Xvfb, openbox, simtarget and quillon and ends them all.
Environment (set by tests/frontend/CMakeLists.txt): QUILLON, SIMTARGET, HEX_FIXTURES."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from quillon_testing.processes import end_group, start_quiet, wait_until
from quillon_testing.pty_tools import SimTarget
from quillon_testing.xvfb import start_xvfb

QUILLON = os.environ["QUILLON"]
SIMTARGET = os.environ["SIMTARGET"]
FIXTURES = os.environ["HEX_FIXTURES"]

CAPTION = "Mx2764 - Downloader"
# Places in the window's client area (the design's pixels).
BROWSE = (387, 119)
FLASH = (216, 173)


class Display:
    """An Xvfb display with openbox managing its windows, for one test (its marks in the
    folder `work`)."""

    def __init__(self, test, work):
        xvfb, self.name = start_xvfb(range(110, 140))
        test.addCleanup(end_group, xvfb)
        self.env = dict(os.environ, DISPLAY=self.name)
        # Openbox runs its start-up command once it manages the screen; a window shown
        # before that may stay unmapped.
        ready = os.path.join(work, "openbox-ready")
        self.openbox = start_quiet(["openbox", "--sm-disable", "--startup", f"touch {ready}"],
                                   self.env)
        test.addCleanup(end_group, self.openbox)
        wait_until("openbox", lambda: os.path.exists(ready) or self.openbox.poll() is not None)
        if self.openbox.poll() is not None:
            raise AssertionError(f"openbox ended with {self.openbox.returncode}")

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30,
                                env=self.env)
        if check and result.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)}: {result.stderr}")
        return result.stdout

    def windows(self, name_pattern):
        """Shown windows whose name matches the pattern."""
        return self.xdotool("search", "--onlyvisible", "--name", name_pattern,
                            check=False).split()

    def extra_windows(self):
        """Shown windows of the program other than its main window, the dialog and the
        console window: the list of completions under the dialog's name box, or a
        message box. (A window without a window manager's frame is found by its class,
        not by its name.)"""
        extra = []
        for window in self.xdotool("search", "--onlyvisible", "--class", "^quillon$",
                                   check=False).split():
            name = self.window_name(window)
            # None: the window went between the search and the question (the console
            # window closing at the run's end), so it is no window left on the screen.
            if name is not None and name not in (CAPTION, "Open", "flasher.EXE"):
                extra.append((window, name))
        return extra

    def window_name(self, window):
        result = subprocess.run(["xdotool", "getwindowname", window], capture_output=True,
                                text=True, timeout=30, env=self.env)
        return result.stdout.strip() if result.returncode == 0 else None

    def program_windows(self):
        """The program's windows, shown or not, with their names."""
        return [(window, self.xdotool("getwindowname", window, check=False).strip())
                for window in self.xdotool("search", "--class", "^quillon$",
                                           check=False).split()]

    def wait_for_window(self, name_pattern):
        try:
            return wait_until(f"a window named {name_pattern!r}",
                              lambda: (self.windows(name_pattern) or [None])[0])
        except AssertionError as error:
            raise AssertionError(f"{error}; the program's windows: "
                                 f"{self.program_windows()}") from None

    def wait_for_keyboard(self, window):
        """Waits until the window has the keyboard. Should the window manager not have
        given it yet, the window asks for it, as a user's click would."""
        started = time.monotonic()

        def focused():
            if self.xdotool("getwindowfocus", check=False).strip() == window:
                return True
            if time.monotonic() - started > 1:
                self.xdotool("windowactivate", window, check=False)
            return False

        wait_until(f"window {window} to take the keyboard", focused)

    def click(self, window, place):
        self.xdotool("mousemove", "--window", window, str(place[0]), str(place[1]), "click", "1")


def flasher_processes():
    """The processes that the program takes for a running flasher (named flasher.exe in
    any letter case), each as "pid path": what to look at when it says "Flasher already
    running"."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            path = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    path = f.read().split("(", 1)[1].rsplit(")", 1)[0]
            except (OSError, IndexError):
                continue
        if os.path.basename(path.removesuffix(" (deleted)")).upper() == "FLASHER.EXE":
            found.append(f"{pid} {path}")
    return found


class TypedPathThenOneClickOnFlash(unittest.TestCase):
    def test_the_first_click_on_flash_starts_the_run(self):
        work = tempfile.TemporaryDirectory(prefix="quillon-x11-")
        self.addCleanup(work.cleanup)
        hex_file = os.path.join(work.name, "blink.hex")
        shutil.copy(os.path.join(FIXTURES, "gaps.hex"), hex_file)
        screen = os.path.join(work.name, "screen.txt")

        display = Display(self, work.name)
        target = SimTarget(SIMTARGET, work.name, "--pace")
        self.addCleanup(target.close)
        temp = os.path.join(work.name, "tmp")
        os.mkdir(temp)
        env = dict(display.env, QT_QPA_PLATFORM="xcb", TMPDIR=temp, FLASHER_COM1=target.path,
                   QUILLON_CONSOLE_SCREEN_FILE=screen, QUILLON_CONSOLE_EXIT_WHEN_DONE="1")
        quillon = start_quiet([QUILLON], env)
        self.addCleanup(end_group, quillon)
        window = display.wait_for_window(f"^{CAPTION}$")

        display.click(window, BROWSE)
        dialog = display.wait_for_window("^Open$")
        display.wait_for_keyboard(dialog)
        display.xdotool("type", hex_file[:-3])
        # The name box's list of completions ("blink.hex") opens.
        wait_until("the list of completions", display.extra_windows)
        display.xdotool("type", hex_file[-3:])
        display.xdotool("key", "Return")
        wait_until("the dialog to close", lambda: not display.windows("^Open$"))
        self.assertEqual(display.extra_windows(), [])

        display.click(window, FLASH)

        # A message box instead of a run ("Flasher already running": a flasher.exe of
        # someone else's on this machine) ends the test at once.
        def run_over():
            if target.proc.poll() is not None:
                return True
            if extra := display.extra_windows():
                raise AssertionError(f"a message box instead of a run: {extra}; processes "
                                     f"named flasher.exe: {flasher_processes()}")
            return False

        wait_until("simtarget to end its run", run_over, timeout=60, step=0.2)
        self.assertEqual(target.wait(), 0, target.error_text())
        with open(os.path.join(FIXTURES, "gaps.flash"), "rb") as f:
            self.assertEqual(target.flash(), f.read())
        wait_until("the console's screen", lambda: os.path.exists(screen))
        with open(screen, encoding="utf-8") as f:
            shown = f.read()
        self.assertIn("COM 1 at 115200 Baud: Connected", shown)
        self.assertIn("CRC: o.k.", shown)
        self.assertEqual(display.extra_windows(), [])


if __name__ == "__main__":
    unittest.main()
