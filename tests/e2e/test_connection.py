"""The flasher binary connecting to the simulated target over a pseudo-terminal."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ELAPSED, Target, finish, flasher, read_until
from quillon_testing.flasher_process import connected_line
from quillon_testing.pty_tools import SIMTARGET_DEVICE_LINES
import harness


class FullRun(unittest.TestCase):
    def test_connects_at_9600_on_com2_and_ends(self):
        with Target("--pace", "--expect-baud", "9600") as target:
            code, out, _ = finish(flasher("-C2", "-B9600", com=2, device=target.path))
            self.assertEqual(code, 0, out)
            self.assertRegex(out, "^" + re.escape(connected_line(2, 9600) + SIMTARGET_DEVICE_LINES
                                                  + "CRC: o.k.\n") + ELAPSED + "\n$")
            target.wait()
            stats = target.stats()
            self.assertEqual(stats["line_baud"], "9600")
            self.assertEqual(stats["baud_mismatch"], "0")
            self.assertEqual(stats["crc_passed"], "3")
            self.assertEqual(stats["runs"], "1")
            # The flasher keeps only a small bound ahead of the line: after the bootloader
            # answered, few init bytes were still on their way.
            self.assertLessEqual(int(stats["connect_to_sync_bytes"]), 80)

    def test_odd_rate_runs_exactly(self):
        with Target("--pace", "--expect-baud", "28800") as target:
            code, out, _ = finish(flasher("-C1", "-B28800", com=1, device=target.path))
            self.assertEqual(code, 0, out)
            target.wait()
            self.assertEqual(target.stats()["line_baud"], "28800")

    def test_fast_lane_switch(self):
        # Without -F the rate stops at 115200; with it, the pty runs at the rate given (the
        # switch's other cases are the run sequence's unit tests).
        cases = ((("-B1000000",), 115200), (("-B1000000", "-F"), 1000000))
        for args, line_baud in cases:
            with self.subTest(args=args), Target("--pace") as target:
                code, out, _ = finish(flasher("-C1", *args, com=1, device=target.path))
                self.assertEqual(code, 0, out)
                self.assertTrue(out.startswith(connected_line(1, line_baud)), out)
                target.wait()
                self.assertEqual(target.stats()["line_baud"], str(line_baud))

    def test_one_wire_line(self):
        with Target("--pace", "--one-wire") as target:
            code, out, _ = finish(flasher("-C2", "-B9600", com=2, device=target.path))
            self.assertEqual(code, 0, out)
            self.assertTrue(out.startswith(connected_line(2, 9600, " (One wire)")), out)
            self.assertIn("CRC: o.k.\n", out)


class DeviceList(unittest.TestCase):
    def test_a_list_that_is_no_regular_file_counts_as_none(self):
        # A flasher.DEF that would never end or whose writer never comes: the chip is
        # named from the built-in list, and the run goes on at once.
        with tempfile.TemporaryDirectory(prefix="flasher-def-") as work:
            program = os.path.join(work, "flasher")
            shutil.copy(os.environ["FLASHER"], program)
            device_list = program + ".DEF"
            makers = (("FIFO without a writer", os.mkfifo),
                      ("/dev/zero", lambda path: os.symlink("/dev/zero", path)),
                      ("/dev/ptmx", lambda path: os.symlink("/dev/ptmx", path)))
            for name, make in makers:
                with self.subTest(device_list=name), Target() as target:
                    make(device_list)
                    start = time.monotonic()
                    proc = harness.start_flasher(program, com=1, device=target.path)
                    try:
                        code, out, _ = finish(proc, timeout=10)
                    finally:
                        os.remove(device_list)
                    self.assertLess(time.monotonic() - start, 5)
                    self.assertEqual(code, 0, out)
                    self.assertIn("\n" + SIMTARGET_DEVICE_LINES + "CRC: o.k.\n", out)


class ComMap(unittest.TestCase):
    """COM n is the n-th present port when FLASHER_COM<n> is unset (a fake /sys and /dev)."""

    def fake_board(self, root):
        usb = os.path.join(root, "sys/devices/usb1/1-2")
        os.makedirs(os.path.join(usb, "1-2:1.0"))
        with open(os.path.join(usb, "product"), "w") as f:
            f.write("Arduino Uno\n")
        tty = os.path.join(root, "sys/class/tty/ttyACM0")
        os.makedirs(tty)
        os.symlink(os.path.join(usb, "1-2:1.0"), os.path.join(tty, "device"))
        os.makedirs(os.path.join(root, "dev"))
        open(os.path.join(root, "dev/ttyACM0"), "w").close()

    def fake_uart_node(self, root, name, uart_type):
        tty = os.path.join(root, "sys/devices/platform/serial8250/tty", name)
        os.makedirs(tty)
        with open(os.path.join(tty, "type"), "w") as f:
            f.write(f"{uart_type}\n")
        os.symlink(tty, os.path.join(root, "sys/class/tty", name))
        open(os.path.join(root, "dev", name), "w").close()

    def run_flasher(self, *args, env=None):
        with tempfile.TemporaryDirectory() as root:
            self.fake_board(root)
            self.fake_uart_node(root, "ttyS1", 0)
            env = dict({f"FLASHER_COM{n}": None for n in range(1, 5)}, **(env or {}))
            env["FLASHER_DEVICE_ROOT"] = root
            return finish(flasher(*args, env=env), timeout=10)

    def test_list(self):
        code, out, _ = self.run_flasher("-L")
        self.assertEqual((code, out), (0, "COM1 = /dev/ttyACM0 (Arduino Uno)\n"))

    def test_a_number_with_nothing_there(self):
        code, out, _ = self.run_flasher("-C2")
        self.assertEqual(code, 1, out)
        self.assertEqual(out, "COM 2 at 115200 Baud:\nCOM2: no such port. Present: COM1 = "
                              "/dev/ttyACM0 (Arduino Uno)\n")

    def test_the_list_and_the_error_name_the_same_ports(self):
        # A port named by a variable is as present as the machine's own, in -L and in the
        # error for a number with nothing there.
        env = {"FLASHER_COM3": "/tmp/ttySIM"}
        code, out, _ = self.run_flasher("-L", env=env)
        self.assertEqual((code, out), (0, "COM1 = /dev/ttyACM0 (Arduino Uno)\n"
                                          "COM3 = /tmp/ttySIM (FLASHER_COM3)\n"))
        code, out, _ = self.run_flasher("-C4", env=env)
        self.assertEqual(code, 1, out)
        self.assertEqual(out, "COM 4 at 115200 Baud:\nCOM4: no such port. Present: COM1 = "
                              "/dev/ttyACM0 (Arduino Uno), COM3 = /tmp/ttySIM (FLASHER_COM3)\n")

    def test_an_empty_variable_is_refused(self):
        # A script whose variable came out empty must not reach the machine's own COM1
        # (here the board): the run ends before anything is opened, and -L says why.
        env = {"FLASHER_COM1": ""}
        code, out, _ = self.run_flasher("-C1", "-Px.hex", env=env)
        self.assertEqual(code, 1, out)
        self.assertEqual(out, "COM 1 at 115200 Baud:\nCOM1: FLASHER_COM1 is set but empty; it "
                              "must name the port's device, or be unset\n")
        code, out, _ = self.run_flasher("-L", env=env)
        self.assertEqual((code, out), (0, "COM1: FLASHER_COM1 is set but empty; it must name the "
                                          "port's device, or be unset\n"))


    def test_a_variable_naming_a_node_without_a_uart(self):
        # The serial core's node exists, but no UART answered there: said as such, and
        # nothing tells the user to set the variable they have set.
        code, out, _ = self.run_flasher("-C1", env={"FLASHER_COM1": "/dev/ttyS1"})
        self.assertEqual(code, 1, out)
        self.assertEqual(out, "COM 1 at 115200 Baud:\nCannot open COM1 (/dev/ttyS1): no UART "
                              "behind this device (flasher -L lists the ports that are there)\n")


class Interrupting(unittest.TestCase):
    def test_wake_up_limit(self):
        # On a terminal the spinner turns meanwhile; a pipe gets the line without it.
        for terminal, line in ((True, r"COM 1 at 115200 Baud:  (\x08[|/\\-])+"),
                               (False, r"COM 1 at 115200 Baud:")):
            with self.subTest(terminal=terminal), Target("--init", "Other", runs=0) as target:
                start = time.monotonic()
                proc = flasher("-W1", com=1, device=target.path, terminal=terminal)
                code, out, _ = finish(proc, timeout=10)
                self.assertEqual(code, 1, out)
                self.assertLess(time.monotonic() - start, 5)
                self.assertRegex(out, f"^{line}\nNo answer from the bootloader\n$")

    def test_key_on_stdin_aborts_waking(self):
        with Target("--init", "Other", runs=0) as target:
            proc = flasher(com=1, device=target.path, stdin=subprocess.PIPE, terminal=True)
            head = read_until(proc, rb"\x08/").decode("latin-1")  # the spinner turns
            proc.stdin.write(b"x")
            proc.stdin.flush()
            code, out, _ = finish(proc, timeout=10)
            self.assertEqual(code, 2)
            self.assertRegex(head + out, r"^COM 1 at 115200 Baud:  (\x08[|/\\-])+\nAborted\n$")

    def test_signals_abort_through_the_leave_sequence(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), Target("--init", "Other", runs=0) as target:
                proc = flasher(com=1, device=target.path, stdin=subprocess.PIPE, terminal=True)
                read_until(proc, rb"\x08/")
                proc.send_signal(sig)
                code, out, _ = finish(proc, timeout=10)
                self.assertEqual(code, 2)
                self.assertTrue(out.endswith("\nAborted\n"), out)

    def test_help_sends_nothing_and_ends_at_end_of_input(self):
        with Target(runs=0) as target:
            code, out, _ = finish(flasher("-B9600", "/?", "-Px.hex", com=1, device=target.path), timeout=10)
            self.assertEqual(code, 2)
            self.assertEqual(out, "/?\t\t Get this help message\n/Bnnnn\t\t Define baud rate\n"
                                  "/Cn\t\t Define serial port n = 1..4\n/Pname\t\t Perform Program\n"
                                  "/Vname\t\t Perform Verify\n/Istring\t Init string\nPress any Key ! ")
            target.close()
            self.assertEqual(target.stats()["bytes_heard"], "0")


class BadPorts(unittest.TestCase):
    def check_refused(self, device, reason, **kwargs):
        start = time.monotonic()
        code, out, _ = finish(flasher("-C3", com=3, device=device, **kwargs), timeout=10)
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertEqual(code, 1, out)
        self.assertTrue(out.startswith("COM 3 at 115200 Baud:\n"), out)
        self.assertIn(f"COM3 ({device})", out)
        self.assertIn(reason, out)

    def test_missing_device(self):
        self.check_refused("/dev/does-not-exist", "No such file or directory")

    def test_not_a_terminal(self):
        self.check_refused("/dev/null", "not a serial port")

    def test_port_in_use(self):
        with Target(runs=0) as target:
            first = flasher("-C3", com=3, device=target.path, stdin=subprocess.PIPE)
            try:
                read_until(first, rb"Connected")
                self.check_refused(target.path, "in use")
            finally:
                first.kill()
                first.communicate()


if __name__ == "__main__":
    unittest.main()
