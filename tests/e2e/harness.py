"""Runs the real flasher against the simtarget tool over a pseudo-terminal."""
import os
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

FLASHER = os.environ["FLASHER"]
SIMTARGET = os.environ["SIMTARGET"]
FIXTURES = os.environ.get("HEX_FIXTURES", "")


class Target:
    """A simtarget process serving a pty; stats and flash land in a temporary folder."""

    def __init__(self, *options, runs=1):
        self.dir = tempfile.TemporaryDirectory(prefix="simtarget-")
        self.stats_path = os.path.join(self.dir.name, "stats")
        self.flash_path = os.path.join(self.dir.name, "flash.bin")
        args = [SIMTARGET, "--stats", self.stats_path, "--flash-out", self.flash_path, *options]
        if runs:
            args += ["--exit-after-runs", str(runs)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready:
            self.close()
            raise RuntimeError("simtarget printed no pty path")
        self.path = self.proc.stdout.readline().strip()

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()

    def stats(self):
        with open(self.stats_path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.dir.cleanup()


def flasher(*args, com=None, device=None, stdin=subprocess.DEVNULL, timeout=120, env=None):
    """Starts the flasher; COM `com` is `device`."""
    environment = dict(os.environ, **(env or {}))
    if com is not None:
        environment[f"FLASHER_COM{com}"] = device
    return subprocess.Popen([FLASHER, *args], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environment)


def finish(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode("latin-1"), err.decode("latin-1")


def read_until(proc, pattern, timeout=10):
    """Reads the flasher's output until `pattern` shows, without blocking past the timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {pattern!r} in {data!r}")
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError(f"output ended before {pattern!r}: {data!r}")
            data += chunk
    return data


def device_lines():
    return ("Bootloader V1.2\nTarget: 5A4D32 " + os.path.realpath(FLASHER) + ".DEF\n"
            "Buffer: 256 Byte\nSize available: 131072 Byte\n")


ELAPSED = r"Elapsed time: \d+\.\d\d seconds\n"
