"""Runs the real flasher against the simtarget tool over a pseudo-terminal."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
from process_output import ELAPSED, finish, read_until  # noqa: E402,F401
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


def device_lines():
    """The simulated target's device information; its name comes from the device list
    file beside the flasher."""
    return ("Bootloader V1.2\nTarget: 5A4D32 DEMO-MCU\n"
            "Buffer: 256 Byte\nSize available: 131072 Byte\n")

