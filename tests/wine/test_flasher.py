"""The Windows flasher (flasher.exe) under Wine, against simtarget on COM1."""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import wine_env
from quillon_testing.arduino import boards, upload_command
from quillon_testing.flasher_process import (ELAPSED, connected_line, finish, highest_address,
                                             pass_line, read_until, start_flasher)
from quillon_testing.processes import holds, wait_until
from quillon_testing.pty_tools import SIMTARGET_DEVICE_LINES
from wine_env import (FIXTURES, WINDOWS_BIN, SimTarget, console_windows, press_keys, press_until,
                      run_windows_tool, wait_for_keyboard, wine, windows_path)

FLASHER = os.path.join(WINDOWS_BIN, "flasher.exe")
HELP = ("/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n"
        "/Cn\t\t Define serial port n = 1..4\n/Pname\t\t Perform Program\n"
        "/Vname\t\t Perform Verify\n/Istring\t Init string\nPress any Key ! ")


def without_escapes(text):
    """Console output as Wine draws it on a terminal, without its escape sequences and
    carriage returns."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r\n", "\n")


def flasher(*args, stdin=subprocess.DEVNULL, env=None, terminal=False):
    """flasher.exe under Wine, its output on a pipe, or with `terminal` on a pseudo-terminal
    (which Wine makes the program's console)."""
    environment = dict(wine_env.environment(), **(env or {}))
    return start_flasher("wine", FLASHER, *args, stdin=stdin, env=environment, terminal=terminal)


class ProgramAndVerify(unittest.TestCase):
    def test_program_and_verify_with_the_device_list_beside_the_program(self):
        # The Windows path, as a user gives it; the device name comes from flasher.DEF
        # beside flasher.exe (the program's own path from its module).
        hex_path = windows_path(os.path.join(FIXTURES, "gaps.hex"))
        with open(os.path.join(FIXTURES, "gaps.flash"), "rb") as f:
            flash = f.read()
        with SimTarget("--pace", "--expect-baud", "115200") as target:
            code, out, err = finish(flasher("-C1", "-P" + hex_path, "-V" + hex_path))
            self.assertEqual(code, 0, out + err)
            target.wait()
            self.assertEqual(target.flash(), flash)
            stats = target.stats()
            self.assertEqual(stats["baud_mismatch"], "0")
        last = highest_address(flash)
        self.assertRegex(out, "^" + re.escape(
            connected_line(1, 115200) + SIMTARGET_DEVICE_LINES
            + pass_line("Program", hex_path, 256, last) + pass_line("Verify", hex_path, 256, last)
            + "CRC: o.k.\n") + ELAPSED + "\n$")

    def test_a_hex_file_named_in_another_script(self):
        # Outside the ANSI code page: the command line and the file reach the program
        # whole only through the system's wide-character calls.
        with tempfile.TemporaryDirectory(prefix="flasher-") as place:
            folder = os.path.join(place, "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1-\u041f\u0430\u043f\u043a\u0430")
            os.mkdir(folder)
            hex_path = os.path.join(folder, "\u03b5\u03b9\u03ba\u03cc\u03bd\u03b1.hex")
            shutil.copy(os.path.join(FIXTURES, "crlf.hex"), hex_path)
            with SimTarget("--pace") as target:
                code, out, err = finish(flasher("-C1", "-P" + windows_path(hex_path)))
                self.assertEqual(code, 0, out + err)
                target.wait()
                with open(os.path.join(FIXTURES, "crlf.flash"), "rb") as f:
                    self.assertEqual(target.flash(), f.read())

    def test_a_variable_names_the_port_of_a_com_number(self):
        # FLASHER_COM3=COM1: -C3 reaches the port COM1 (so scripts reach COM5 and above),
        # and -L says so.
        env = {"FLASHER_COM3": "COM1"}
        code, out, err = finish(flasher("-L", env=env), timeout=30)
        self.assertEqual(code, 0, out + err)
        lines = out.splitlines()
        # In place of the registry's COM3, which -C3 no longer opens.
        self.assertEqual([line for line in lines if line.startswith("COM3")],
                         ["COM3 = \\\\.\\COM1 (FLASHER_COM3)"])
        with SimTarget("--pace") as target:
            code, out, err = finish(flasher("-C3", "-P" + os.path.join(FIXTURES, "crlf.hex"),
                                            env=env))
            self.assertEqual(code, 0, out + err)
            self.assertTrue(out.startswith(connected_line(3, 115200)), out)
            target.wait()

    def test_the_arduino_packages_windows_upload(self):
        # The Windows build's Arduino package, uploading as the IDE does on Windows: its
        # upload pattern for Windows, with its flasher.exe, through its upload.cmd, which
        # makes the IDE's port the flasher's COM1 and passes the rest on, quoted parts
        # whole. The board's chip differs from simtarget's: the signature is refused
        # first; with simtarget's signature for the board, the sketch goes in.
        avr = os.path.join(os.path.dirname(WINDOWS_BIN), "arduino-package", "quillon", "avr")
        board = next(iter(boards(avr)))
        with tempfile.TemporaryDirectory(prefix="arduino build-") as build:
            shutil.copy(os.path.join(FIXTURES, "crlf.hex"), os.path.join(build, "Sketch.ino.hex"))
            command = upload_command(avr, board, "COM1", windows_path(build), "Sketch.ino",
                                     windows=True)
            self.assertEqual(command[0], os.path.join(avr, "tools", "upload.cmd"))
            self.assertEqual(command[2], os.path.join(avr, "tools", "flasher.exe"))
            for signature, expected in ((None, 1), ("5A4D32", 0)):
                with self.subTest(signature=signature), SimTarget("--pace") as target:
                    words = [re.sub(r"^-S\w+$", f"-S{signature}", w) if signature else w
                             for w in command]
                    proc = wine("cmd", "/c", windows_path(words[0]), words[1],
                                windows_path(words[2]), *words[3:], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
                    code, out, err = finish(proc, timeout=60)
                    self.assertEqual(code, expected, out + err)
                    self.assertNotIn("\b", out)
                    if expected:
                        self.assertIn("\nWrong target: found 5A4D32 DEMO-MCU, expected ", out)
                        continue
                    self.assertIn(" successful\nCRC: o.k.\n", out)
                    target.wait()
                    with open(os.path.join(FIXTURES, "crlf.flash"), "rb") as f:
                        self.assertEqual(target.flash(), f.read())

    def test_the_fast_lane_at_1_mbaud(self):
        # -F keeps a rate above 115200; the Windows port paces 1 MBaud (a byte every
        # 10 µs) with the system's 1 ms timer, and the paced simtarget holds it to the line.
        hex_path = os.path.join(FIXTURES, "gaps.hex")
        with SimTarget("--pace", "--expect-baud", "1000000") as target:
            code, out, err = finish(flasher("-C1", "-F", "-B1000000", "-P" + hex_path,
                                            "-V" + hex_path), timeout=60)
            self.assertEqual(code, 0, out + err)
            self.assertTrue(out.startswith(connected_line(1, 1000000)), out)
            self.assertIn("CRC: o.k.\n", out)
            target.wait()
            stats = target.stats()
            self.assertEqual(stats["line_baud"], "1000000")
            self.assertEqual(stats["baud_mismatch"], "0")
            with open(os.path.join(FIXTURES, "gaps.flash"), "rb") as f:
                self.assertEqual(target.flash(), f.read())

    def test_a_standard_rate_below_the_default(self):
        with SimTarget("--pace", "--expect-baud", "19200") as target:
            code, out, err = finish(flasher("-C1", "-B19200",
                                            "-P" + os.path.join(FIXTURES, "crlf.hex")))
            self.assertEqual(code, 0, out + err)
            target.wait()
            self.assertEqual(target.stats()["line_baud"], "19200")
            with open(os.path.join(FIXTURES, "crlf.flash"), "rb") as f:
                self.assertEqual(target.flash(), f.read())


class NotFiles(unittest.TestCase):
    def test_a_device_named_as_the_hex_file_is_refused_at_once(self):
        # The null device, the console (whose read would wait for a key) and COM1, the
        # run's own port, which is not opened a second time: none is read.
        for name in ("NUL", "CON", "CONIN$", "COM1"):
            with self.subTest(file=name), SimTarget("--pace") as target:
                proc = flasher("-C1", "-P" + name)
                code, out, err = finish(proc, timeout=60)
                self.assertEqual(code, 1, out + err)
                self.assertTrue(out.endswith(SIMTARGET_DEVICE_LINES + f"File {name} open failed !\n"
                                             "Program-Error\n"), out)
                target.wait()


class LowestRate(unittest.TestCase):
    def test_wake_up_limit_at_50_baud(self):
        # A byte takes 200 ms on the line (the slowest rate Wine sets on a terminal); the
        # run still ends within about a second of the -W limit, counted from the
        # connection line (Wine itself takes a while to start the program).
        with SimTarget("--init", "Other", runs=0):
            proc = flasher("-C1", "-B50", "-W2")
            read_until(proc, rb"COM 1 at 50 Baud:", timeout=30)
            start = time.monotonic()
            code, out, err = finish(proc, timeout=30)
            took = time.monotonic() - start
            self.assertEqual(code, 1, out + err)
            self.assertTrue(out.endswith("\nNo answer from the bootloader\n"), out)
            self.assertLess(took, 2 + 1.6)


class Console(unittest.TestCase):
    def test_help_ends_at_end_of_input(self):
        # No console (input redirected): the help's key wait ends at once, and the program
        # never waits for a key to close a console window either.
        code, out, _ = finish(flasher("/?"), timeout=20)
        self.assertEqual((code, out), (2, HELP))

    def test_key_aborts_waking(self):
        # In a console the spinner turns (Wine draws the console on the terminal, with
        # escape sequences of its own); a pipe gets the line without it.
        for terminal in (True, False):
            with self.subTest(terminal=terminal), SimTarget("--init", "Other", runs=0):
                proc = flasher("-C1", stdin=subprocess.PIPE, terminal=terminal)
                head = read_until(proc, rb"\x08/" if terminal else rb"Baud:").decode("latin-1")
                proc.stdin.write(b"x")
                proc.stdin.flush()
                code, out, _ = finish(proc, timeout=20)
                self.assertEqual(code, 2)
                if terminal:
                    self.assertIn("\nAborted\n", without_escapes(out))
                else:
                    self.assertEqual(head + out, "COM 1 at 115200 Baud:\nAborted\n")

    def test_ctrl_c_aborts_through_the_leave_sequence(self):
        # Wine turns SIGINT into the console's Ctrl-C event.
        with SimTarget("--init", "Other", runs=0):
            proc = flasher("-C1", stdin=subprocess.PIPE, terminal=True)
            read_until(proc, rb"\x08/")
            proc.send_signal(signal.SIGINT)
            code, out, _ = finish(proc, timeout=20)
            self.assertEqual(code, 2)
            self.assertIn("\nAborted\n", without_escapes(out))


WAKING = re.compile(r"COM 1 at 115200 Baud:( [|/\\-])?\n")


def probe_console(command):
    """What console_probe.exe tells of the flasher's console ("text": its screen), or None
    while there is none to look into. The probe joins the console while it looks, so never
    while the flasher may be at its end: it would not count the console as its own then."""
    code, out, _ = run_windows_tool("console_probe.exe", "flasher.exe", command,
                                    encoding="utf-8")
    return out if code == 0 else None


def running(proc, what):
    """Fails at once when the flasher's console (`wine start /wait`) has ended."""
    if proc.poll() is not None:
        raise AssertionError(f"the flasher ended with {proc.returncode} before {what}")


class ConsoleWindow(unittest.TestCase):
    """flasher.exe in a console window of its own (`start`, as the window program starts
    it), driven through the window with xdotool."""

    def setUp(self):
        # The window of the test before may still be closing.
        wait_until("the console windows of earlier runs to close",
                   lambda: not console_windows(shown=False))

    @contextlib.contextmanager
    def flasher_in_console(self, *args):
        """flasher.exe started with `args` in a console of its own: the `wine start /wait`
        process and the console's window, once shown. Ended with the block."""
        proc = wine("start", "/wait", "/unix", FLASHER, *args, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        try:
            yield proc, wait_until("the flasher's console window",
                                   lambda: running(proc, "its window showed")
                                   or (console_windows() or [None])[0])
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def wait_for_waking(self, proc, than=None):
        """Waits until the flasher wakes the target, showing another screen than `than`;
        that screen. A screen that shows more than waking fails at once."""
        def screen():
            running(proc, "waking")
            text = probe_console("text")
            if text and text.startswith("COM") and not WAKING.fullmatch(text):
                raise AssertionError(f"the flasher stopped waking: {text!r}")
            return text != than and text

        return wait_until("the flasher to wake the target", screen)

    def test_ctrl_c_in_the_console_window_aborts(self):
        with (SimTarget("--init", "Other", runs=0),
              self.flasher_in_console("-C1") as (proc, window)):
            self.wait_for_waking(proc)
            press_keys(window, "ctrl+c")
            self.assertEqual(proc.wait(timeout=20), 2)

    def test_keys_without_a_character_abort_waking_and_modifiers_do_not(self):
        # As in a terminal: an arrow or a function key is a key; Shift, Ctrl or Alt alone
        # is none. The modifiers go straight into the console's input, so that the probe
        # sees the flasher read them all; waking goes on after them (the spinner turns).
        for key in ("Up", "F5"):
            with (self.subTest(key=key), SimTarget("--init", "Other", runs=0),
                  self.flasher_in_console("-C1") as (proc, window)):
                self.wait_for_waking(proc)
                self.assertEqual(probe_console("modifiers"), "taken\n")
                self.wait_for_waking(proc, than=self.wait_for_waking(proc))
                # The first key ends waking; the console, made for the flasher, stays
                # open until the next.
                press_until("the flasher to end", window, [key],
                            lambda: proc.poll() is not None)
                self.assertEqual(proc.returncode, 2)

    def test_a_console_made_for_the_flasher_stays_open_until_a_key(self):
        # `start` gives the program a console window of its own, as the window program's
        # start does: it would close with the program, so the flasher waits for a key.
        # Nothing shows that wait without joining the console, which would make the flasher
        # take it for a shared one: the console is watched for a while to stay without a
        # key, then keys are pressed until it closes (keys before the wait are dropped).
        path = os.path.join(FIXTURES, "gaps.hex")
        with SimTarget() as target:
            with self.flasher_in_console("-C1", "-P" + path) as (proc, window):
                target.wait(timeout=60)  # the run is over
                wait_for_keyboard(window)
                holds("the console without a key", lambda: proc.poll() is None, seconds=2)
                self.assertEqual(console_windows(), [window])
                press_until("the console to close", window, ["space"],
                            lambda: proc.poll() is not None)
                self.assertEqual(proc.returncode, 0)
            with open(os.path.join(FIXTURES, "gaps.flash"), "rb") as f:
                self.assertEqual(target.flash(), f.read())


class Ports(unittest.TestCase):
    def test_every_line_setting_is_set_after_configure(self):
        # The Windows platform test that reads the line's settings back, on COM1.
        with SimTarget(runs=0):
            code, out, err = run_windows_tool("win32_platform_tests.exe",
                                              "--gtest_filter=Win32SerialPortLine.*",
                                              env={"FLASHER_TEST_COM": "1"}, timeout=60)
            self.assertEqual(code, 0, out + err)
            self.assertIn("[  PASSED  ] 1 test", out)

    def test_an_empty_variable_is_refused(self):
        # An empty FLASHER_COM1 does not stand for the machine's COM1 (here simtarget): the
        # run ends before the port is opened, and -L says why.
        with SimTarget(runs=0) as target:
            env = {"FLASHER_COM1": ""}
            code, out, _ = finish(flasher("-C1", "-Px.hex", env=env), timeout=20)
            self.assertEqual(code, 1, out)
            self.assertEqual(out, "COM 1 at 115200 Baud:\nCOM1: FLASHER_COM1 is set but empty; "
                                  "it must name the port's device, or be unset\n")
            code, out, _ = finish(flasher("-L", env=env), timeout=20)
            self.assertEqual(code, 0, out)
            self.assertTrue(out.startswith("COM1: FLASHER_COM1 is set but empty"), out)
            target.close()
            self.assertEqual(target.stats()["bytes_heard"], "0")

    def test_missing_port(self):
        code, out, _ = finish(flasher("-C4", "-Px.hex"), timeout=20)
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("COM 4 at 115200 Baud:\nCannot open COM4 (\\\\.\\COM4): "),
                        out)
        self.assertIn("Device Manager", out)

    def test_a_fast_rate_the_driver_does_not_take(self):
        # 250000 has no constant in Wine either: refused with both rates, not talked
        # through at 38400.
        with SimTarget(runs=0) as target:
            code, out, _ = finish(flasher("-C1", "-F", "-B250000"), timeout=20)
            self.assertEqual(code, 1, out)
            self.assertIn("Cannot set COM1 (\\\\.\\COM1) to 250000 Baud: the driver runs the "
                          "line at 38400 Baud instead", out)
            target.close()
            self.assertEqual(target.stats()["connected"], "0")

    def test_rate_the_driver_does_not_take(self):
        # Wine runs a pseudo-terminal at 38400 Baud for every rate it has no constant for;
        # the rate read back tells, and the run ends instead of talking at a wrong rate.
        with SimTarget(runs=0) as target:
            code, out, _ = finish(flasher("-C1", "-B100"), timeout=20)
            self.assertEqual(code, 1, out)
            self.assertIn("Cannot set COM1 (\\\\.\\COM1) to 100 Baud: the driver runs the line "
                          "at 38400 Baud instead", out)
            target.close()
            self.assertEqual(target.stats()["connected"], "0")


if __name__ == "__main__":
    unittest.main()
