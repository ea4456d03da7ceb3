"""Runs the real flasher against the simtarget tool over a pseudo-terminal."""
import os
import subprocess
import tempfile

from quillon_testing.flasher_process import ELAPSED, finish, read_until  # noqa: F401
from quillon_testing.pty_tools import SimTarget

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


def device_lines():
    """The simulated target's device information; its name comes from the device list
    file beside the flasher."""
    return ("Bootloader V1.2\nTarget: 5A4D32 DEMO-MCU\n"
            "Buffer: 256 Byte\nSize available: 131072 Byte\n")

