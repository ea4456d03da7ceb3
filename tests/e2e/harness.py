"""Runs the real flasher against the simtarget tool over a pseudo-terminal."""
import os
import subprocess

from quillon_testing.flasher_process import ELAPSED, finish, read_until  # noqa: F401
from quillon_testing.flasher_process import start_flasher
from quillon_testing.pty_tools import SimTarget

FLASHER = os.environ["FLASHER"]
SIMTARGET = os.environ["SIMTARGET"]
FIXTURES = os.environ.get("HEX_FIXTURES", "")


class Target(SimTarget):
    """A simtarget for one test, in a temporary folder of its own."""

    def __init__(self, *options, runs=1):
        super().__init__(SIMTARGET, None, *options, runs=runs)


def flasher(*args, com=None, device=None, stdin=subprocess.DEVNULL, env=None, terminal=False):
    """Starts the flasher of this build; COM `com` is `device`; its output on a terminal
    of its own with `terminal`."""
    return start_flasher(FLASHER, *args, com=com, device=device, stdin=stdin, env=env,
                         terminal=terminal)

