"""Runs the real flasher against the simtarget tool over a pseudo-terminal."""
import os
import re
import select
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
from simtarget_process import SimTarget  # noqa: E402

FLASHER = os.environ["FLASHER"]
SIMTARGET = os.environ["SIMTARGET"]
FIXTURES = os.environ.get("HEX_FIXTURES", "")


class Target(SimTarget):
    """A simtarget for one test, in a temporary folder of its own."""

    def __init__(self, *options, runs=1):
        self.dir = tempfile.TemporaryDirectory(prefix="simtarget-")
        super().__init__(SIMTARGET, self.dir.name, *options, runs=runs)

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
    """The simulated target's device information; its name comes from the device list
    file beside the flasher."""
    return ("Bootloader V1.2\nTarget: 5A4D32 DEMO-MCU\n"
            "Buffer: 256 Byte\nSize available: 131072 Byte\n")


ELAPSED = r"Elapsed time: \d+\.\d\d seconds\n"
