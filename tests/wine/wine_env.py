"""The Wine side of the Windows tests: one prefix per build tree with Tahoma, COM1 mapped
to a symlink that each test points at its simtarget, COM4 mapped to a device that does not
exist, and an Xvfb display for the windows.

As a script (the ctest fixture): `wine_env.py setup` makes the prefix (once; ~15 s) and
starts Xvfb and a persistent wineserver, with their output on /dev/null so that nothing
holds ctest's pipes; `wine_env.py cleanup` stops them. As a module, for the tests: the
environment, `wine()`, paths, a SimTarget serving COM1, and the windows on the display:
found, given the keyboard, and keys pressed in them.

Environment (set by tests/wine/CMakeLists.txt): WINEPREFIX, WINE_STATE (a folder for
the display file and the COM1 link), WINDOWS_BIN (the Windows build's programs),
SIMTARGET, HEX_FIXTURES."""
import os
import shutil
import signal
import subprocess
import sys
import time

from quillon_testing.processes import start_quiet, wait_until
from quillon_testing.pty_tools import SimTarget as _SimTarget
from quillon_testing.xvfb import start_xvfb

PREFIX = os.environ["WINEPREFIX"]
STATE = os.environ["WINE_STATE"]
WINDOWS_BIN = os.environ.get("WINDOWS_BIN", "")
SIMTARGET = os.environ.get("SIMTARGET", "")
FIXTURES = os.environ.get("HEX_FIXTURES", "")

COM1_LINK = os.path.join(STATE, "com1")
MISSING_DEVICE = os.path.join(STATE, "no-such-device")
DISPLAY_FILE = os.path.join(STATE, "display")
XVFB_PID_FILE = os.path.join(STATE, "xvfb.pid")
READY_MARK = os.path.join(PREFIX, ".flasher-tests-ready")


def display():
    with open(DISPLAY_FILE) as f:
        return f.read().strip()


def environment(**extra):
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    if os.path.exists(DISPLAY_FILE):
        env["DISPLAY"] = display()
    env.update(extra)
    return env


def wine(*args, **popen_kwargs):
    """Starts `wine args...` in the prefix; stdin is /dev/null unless given."""
    popen_kwargs.setdefault("stdin", subprocess.DEVNULL)
    popen_kwargs.setdefault("env", environment())
    return subprocess.Popen(["wine", *args], **popen_kwargs)


def run_windows_tool(name, *args, env=None, timeout=30, encoding="latin-1"):
    """Runs a program of the Windows build (`name` in WINDOWS_BIN) to its end, with `env`
    added to the environment: (exit code, stdout, stderr), as text in `encoding`. A
    program that does not end within `timeout` is killed, and TimeoutExpired raised."""
    proc = wine(os.path.join(WINDOWS_BIN, name), *args, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=environment(**(env or {})))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.returncode, out.decode(encoding), err.decode(encoding)


def windows_path(unix_path):
    """The path as Windows programs in the prefix see it (drive Z: is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def temp_folder():
    """The unix path of the folder that GetTempPath returns in the prefix."""
    user = os.environ.get("USER") or os.environ.get("LOGNAME") or "root"
    users = os.path.join(PREFIX, "drive_c", "users")
    if not os.path.isdir(os.path.join(users, user)) and os.path.isdir(users):
        candidates = [d for d in os.listdir(users) if d != "Public"]
        if candidates:
            user = candidates[0]
    return os.path.join(users, user, "Temp")


class SimTarget(_SimTarget):
    """A simtarget for one test serving COM1 of the prefix, in a folder of its own."""

    def __init__(self, *options, runs=1):
        super().__init__(SIMTARGET, None, "--link", COM1_LINK, *options, runs=runs)


def xdotool(*args, check=True):
    """Runs xdotool on the display; its output."""
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30,
                            env=environment())
    if check and result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)}: {result.stderr}")
    return result.stdout


def x_windows(name_pattern, shown=True):
    """X windows whose name matches the pattern (without regard to case); only the shown
    ones unless `shown` is False."""
    return xdotool("search", *(["--onlyvisible"] if shown else []), "--name", name_pattern,
                   check=False).split()


# Wine titles a console window with its program's full path.
CONSOLE_WINDOW = r"\\flasher\.exe$"


def console_windows(shown=True):
    """The X windows of Wine's consoles for the flasher."""
    return x_windows(CONSOLE_WINDOW, shown)


def wait_for_x_window(name_pattern, timeout=20):
    return wait_until(f"a window named {name_pattern!r}",
                      lambda: (x_windows(name_pattern) or [None])[0], timeout)


def has_keyboard(window):
    return xdotool("getwindowfocus", check=False).strip() == window


def wait_for_keyboard(window):
    """Waits until the X window has the keyboard: what is typed then goes to it. Without
    a window manager, Wine's own focus request can come before the window is shown and
    be lost; then the window is given the focus from outside, as a window manager would."""
    started = time.monotonic()

    def focused():
        if has_keyboard(window):
            return True
        if time.monotonic() - started > 0.5:
            xdotool("windowfocus", window, check=False)
        return False

    wait_until(f"window {window} to take the keyboard", focused)


# Keys go through the keyboard (XTEST) to the window that has it, never with
# `xdotool key --window`: that presses through the keyboard when the window has the focus
# but releases by an event sent to the window, which fails once the key has closed it.
# The key then stays held down on the display, and its repeats reach every window that
# gets the keyboard after it (a console closes at once, a run is aborted).


def press_keys(window, *keys):
    """Presses and releases the keys (xdotool's names) in the X window, once it has the
    keyboard."""
    wait_for_keyboard(window)
    xdotool("key", *keys)


def press_until(what, window, keys, done, timeout=20, again_after=1.0):
    """Presses the keys in the X window until `done()` returns a true value, which is
    returned: once the window has the keyboard, and again only when `done` is still false
    `again_after` seconds later (a program drops keys that come before it waits for one).
    The window may go meanwhile (`done` then tells)."""
    deadline = time.monotonic() + timeout
    pressed_at = None
    unfocused_since = time.monotonic()
    while True:
        value = done()
        if value:
            return value
        now = time.monotonic()
        if now > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        if pressed_at is None or now - pressed_at >= again_after:
            if has_keyboard(window):
                xdotool("key", *keys)
                pressed_at = now
            elif now - unfocused_since > 0.5:
                xdotool("windowfocus", window, check=False)
                unfocused_since = now
        time.sleep(0.05)


def _quiet(args, env=None, timeout=120):
    subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env or environment(), timeout=timeout,
                   check=False, start_new_session=True)


def _start_xvfb():
    """Xvfb for the windows of all the Wine tests; it outlives this script, and cleanup()
    ends it."""
    proc, name = start_xvfb(range(70, 100))
    with open(DISPLAY_FILE, "w") as f:
        f.write(f"{name}\n")
    with open(XVFB_PID_FILE, "w") as f:
        f.write(f"{proc.pid}\n")


def _registry(key, name, value):
    _quiet(["wine", "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"])


def _make_prefix():
    """A new prefix: Wine's fonts (Tahoma among them), windows closed without a window
    manager's delay, COM1 on the link and COM4 on a device that does not exist (so that no
    test ever reaches this machine's own serial ports)."""
    shutil.rmtree(PREFIX, ignore_errors=True)
    os.makedirs(PREFIX)
    _quiet(["wineserver", "-p"])
    _quiet(["wine", "wineboot", "--init"], timeout=300)
    fonts = os.path.join(PREFIX, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for name in os.listdir("/usr/share/wine/fonts"):
        if name.endswith(".ttf"):
            shutil.copy(os.path.join("/usr/share/wine/fonts", name), fonts)
    _registry(r"HKCU\Software\Wine\X11 Driver", "Managed", "N")
    _registry(r"HKLM\Software\Wine\Ports", "COM1", COM1_LINK)
    for com in ("COM2", "COM3", "COM4"):
        _registry(r"HKLM\Software\Wine\Ports", com, MISSING_DEVICE)
    # The ports are read when the server starts.
    _quiet(["wineserver", "-k"])
    _quiet(["wineserver", "-w"])
    with open(READY_MARK, "w") as f:
        f.write("ready\n")


def setup():
    os.makedirs(STATE, exist_ok=True)
    cleanup()
    _start_xvfb()
    if not os.path.exists(READY_MARK):
        _make_prefix()
    start_quiet(["wineserver", "-p"], environment())
    _quiet(["wine", "wineboot"], timeout=300)


def cleanup():
    if os.path.isdir(PREFIX):
        _quiet(["wineserver", "-k"])
        _quiet(["wineserver", "-w"], timeout=30)
    if os.path.exists(XVFB_PID_FILE):
        with open(XVFB_PID_FILE) as f:
            pid = int(f.read().strip() or 0)
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        os.unlink(XVFB_PID_FILE)
    if os.path.exists(DISPLAY_FILE):
        os.unlink(DISPLAY_FILE)


if __name__ == "__main__":
    {"setup": setup, "cleanup": cleanup}[sys.argv[1]]()
