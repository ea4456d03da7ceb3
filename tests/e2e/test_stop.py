"""Stopping the flasher binary with Ctrl-C (SIGINT) or SIGTERM wherever it waits: while
the built-in target is woken, with its output a pipe that nobody reads, and while it
waits for a FIFO's writer. Each ends with exit code 2 and the leave sequence, at once."""
import fcntl
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Target, finish, flasher, read_until
from quillon_testing.processes import catches, has_open, sleeping, wait_until

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.hex")
LEAVE_SEQUENCE_BYTES = "6"
# From the stop to the end of the process: the run's own checks, 100 ms for output that
# nobody reads, the final pause of up to 165 ms, and the start of the process itself.
PROMPTLY = 1.0
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def running(proc):
    if proc.poll() is not None:
        raise AssertionError(f"the flasher ended with {proc.returncode}")
    return True


def stop_and_finish(test, proc, sig):
    start = time.monotonic()
    proc.send_signal(sig)
    code, out, err = finish(proc, timeout=10)
    test.assertLess(time.monotonic() - start, PROMPTLY)
    test.assertEqual(code, 2, out + err)
    return out


def full_pipe():
    """A pipe whose buffer is full: a write to it waits until someone reads."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
    for size in (4096, 1):
        try:
            while True:
                os.write(write_end, b"x" * size)
        except BlockingIOError:
            pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, 0)
    return read_end, write_end


class Stopping(unittest.TestCase):
    def test_waking_the_builtin_target(self):
        # The built-in target never makes the flasher wait: the wake-up loop itself asks.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                proc = flasher("-D", "-IOther", stdin=subprocess.PIPE, terminal=True)
                read_until(proc, rb"\x08/")
                out = stop_and_finish(self, proc, sig)
                self.assertTrue(out.endswith("\nAborted\n"), out)

    def test_output_that_nobody_reads(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), Target(runs=0) as target:
                read_end, write_end = full_pipe()
                try:
                    env = dict(os.environ, FLASHER_COM1=target.path)
                    proc = subprocess.Popen([os.environ["FLASHER"]], stdin=subprocess.PIPE,
                                            stdout=write_end, stderr=subprocess.PIPE, env=env)
                    os.close(write_end)
                    # Stuck in its first line, once it takes the signals as stop requests.
                    wait_until("the flasher to wait in its first line",
                               lambda: running(proc) and catches(proc.pid, *STOP_SIGNALS)
                               and sleeping(proc.pid))
                    start = time.monotonic()
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=10), 2)
                    self.assertLess(time.monotonic() - start, PROMPTLY)
                    proc.stdin.close()
                    proc.stderr.close()
                finally:
                    os.close(read_end)
                target.close()
                # The port was opened after the stop, and got the leave sequence only.
                self.assertEqual(target.stats()["bytes_heard"], LEAVE_SEQUENCE_BYTES)


class Fifos(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="flasher-fifo-")
        self.fifo = os.path.join(self.dir.name, "image.hex")
        os.mkfifo(self.fifo)

    def tearDown(self):
        self.dir.cleanup()

    def test_waiting_for_a_writer(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                proc = flasher("-D", f"-P{self.fifo}", stdin=subprocess.PIPE)
                head = read_until(proc, rb"Size available: \d+ Byte\n").decode("latin-1")
                wait_until("the flasher to open the FIFO, which has no writer",
                           lambda: running(proc) and has_open(proc.pid, self.fifo))
                out = head + stop_and_finish(self, proc, sig)
                self.assertTrue(out.endswith("Size available: 131072 Byte\nAborted\n"), out)

    def test_a_fifo_behaves_as_a_file(self):
        with open(EXAMPLE, "rb") as f:
            image = f.read()

        def write():
            with open(self.fifo, "wb") as fifo:
                fifo.write(image)

        writer = threading.Thread(target=write)
        writer.start()
        code, out, _ = finish(flasher("-D", f"-P{self.fifo}"), timeout=30)
        writer.join()
        self.assertEqual(code, 0, out)
        self.assertIn(" successful\n", out)


class LowestRate(unittest.TestCase):
    """At 2 Baud a byte takes 5 s on the line, and the flasher keeps a few bytes ahead of
    it: a stop, and the end of the -W wait, still end the run within about a second."""

    def test_stop_while_waking(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig), Target("--init", "Other", runs=0) as target:
                proc = flasher("-B2", com=1, device=target.path, stdin=subprocess.PIPE)
                read_until(proc, rb"COM 1 at 2 Baud:")
                out = stop_and_finish(self, proc, sig)
                self.assertTrue(out.endswith("\nAborted\n"), out)

    def test_wake_up_limit(self):
        with Target("--init", "Other", runs=0) as target:
            start = time.monotonic()
            code, out, _ = finish(flasher("-B2", "-W2", com=1, device=target.path), timeout=10)
            took = time.monotonic() - start
            self.assertEqual(code, 1, out)
            self.assertTrue(out.endswith("\nNo answer from the bootloader\n"), out)
            self.assertGreaterEqual(took, 2)
            self.assertLess(took, 2 + PROMPTLY)


if __name__ == "__main__":
    unittest.main()
