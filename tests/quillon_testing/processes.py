"""Child processes that a test starts and must not leave behind, and waiting for what
they do."""
import os
import signal
import subprocess
import time


def wait_until(what, condition, timeout=20, step=0.05):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def holds(what, condition, seconds, step=0.05):
    """Polls `condition` for `seconds` and fails the moment it is false. For what must not
    happen by itself (a console window that closes without a key): the time only bounds
    how long the test looks, nothing after it takes a state for granted."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if not condition():
            raise AssertionError(f"{what} ended after less than {seconds} s")
        time.sleep(step)


def catches(pid, *signals):
    """True when the process has handlers for all the signals (Linux: /proc)."""
    with open(f"/proc/{pid}/status") as f:
        caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return all(caught & (1 << (sig - 1)) for sig in signals)


def sleeping(pid):
    """True while the process waits in the kernel for something (Linux: /proc)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"


def has_open(pid, path):
    """True when the process holds the file open (Linux: /proc)."""
    folder = f"/proc/{pid}/fd"
    wanted = os.path.realpath(path)
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) == wanted:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def start_quiet(args, env=None):
    """Starts `args` in a session (and process group) of its own, with its input and
    output on /dev/null, so that nothing it leaves running holds the test's pipes."""
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env, start_new_session=True)


def end_group(proc):
    """Ends a process started by start_quiet and whatever else runs in its group:
    SIGTERM, and SIGKILL if the process is still there 10 s later."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
            return
        except subprocess.TimeoutExpired:
            pass
