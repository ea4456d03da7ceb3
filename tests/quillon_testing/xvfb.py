"""An Xvfb server on an X display of its own, for tests that show real windows."""
import os

from .processes import end_group, start_quiet, wait_until


def _socket(number):
    return f"/tmp/.X11-unix/X{number}"


def _taken(number):
    return os.path.exists(_socket(number)) or os.path.exists(f"/tmp/.X{number}-lock")


def start_xvfb(numbers):
    """Starts Xvfb (1024x768, 24 bits, no TCP) on the first free display among `numbers`
    and waits until it takes connections. Returns the process, started by start_quiet
    (end it with end_group), and the display's name (":N"). A number that another server
    takes meanwhile is passed over."""
    for number in numbers:
        if _taken(number):
            continue
        proc = start_quiet(["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten",
                            "tcp"])
        try:
            wait_until("Xvfb", lambda: os.path.exists(_socket(number))
                       or proc.poll() is not None, timeout=10)
        except AssertionError:
            end_group(proc)
            continue
        if proc.poll() is None:
            return proc, f":{number}"
    raise RuntimeError("no free X display for Xvfb")
