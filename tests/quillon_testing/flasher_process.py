"""The flasher as a child process in tests: starting it with a COM port on a device,
its output on a pipe or on a terminal of its own, reading its output to its end or until
a pattern shows (without blocking past a timeout), and what the flasher's lines look
like."""
import errno
import os
import pty
import re
import select
import subprocess
import time
import tty

# The last line of a run that went through the passes.
ELAPSED = r"Elapsed time: \d+\.\d\d seconds\n"


def start_flasher(path, *args, com=None, device=None, stdin=subprocess.DEVNULL, env=None,
                  terminal=False):
    """Starts the flasher at `path` with `args`, its stdout and stderr on pipes (with
    `terminal`, its stdout on a pseudo-terminal of its own, raw, read as proc.stdout);
    COM `com` is `device`, and `env` adds to the environment (a value None takes the
    variable out)."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    if com is not None:
        environment[f"FLASHER_COM{com}"] = device
    if not terminal:
        return subprocess.Popen([path, *args], stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=environment)
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)  # the bytes as written, no carriage return added
        proc = subprocess.Popen([path, *args], stdin=stdin, stdout=slave,
                                stderr=subprocess.PIPE, env=environment)
    except BaseException:
        os.close(master)
        raise
    finally:
        os.close(slave)
    proc.stdout = os.fdopen(master, "rb", buffering=0)
    proc.on_terminal = True
    return proc


def _read_chunk(proc):
    """What the process's stdout has now; b"" at its end (a terminal whose last writer
    has gone reads as an error)."""
    try:
        return os.read(proc.stdout.fileno(), 4096)
    except OSError as error:
        if error.errno != errno.EIO:
            raise
        return b""


def _end(proc):
    """Ends a process that a test gives up on, so that it does not outlive the test."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def finish(proc, timeout=120):
    """Waits for the process; its exit code, stdout and stderr (as Latin-1 text). A
    process that does not end within `timeout` is ended, and TimeoutExpired raised."""
    if not getattr(proc, "on_terminal", False):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _end(proc)
            raise
        return proc.returncode, out.decode("latin-1"), err.decode("latin-1")
    out = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            _end(proc)
            raise subprocess.TimeoutExpired(proc.args, timeout)
        if select.select([proc.stdout], [], [], left)[0]:
            chunk = _read_chunk(proc)
            if not chunk:
                break
            out += chunk
    try:
        proc.wait(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        _end(proc)
        raise
    err = proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    return proc.returncode, out.decode("latin-1"), err.decode("latin-1")


def read_until(proc, pattern, timeout=10):
    """Reads the process's stdout until `pattern` shows; what was read. When it does not
    show, the process is ended and AssertionError raised."""
    data = b""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, data):
        left = deadline - time.monotonic()
        if left <= 0:
            _end(proc)
            raise AssertionError(f"no {pattern!r} in {data!r}")
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            chunk = _read_chunk(proc)
            if not chunk:
                _end(proc)
                raise AssertionError(f"output ended before {pattern!r}: {data!r}")
            data += chunk
    return data


def highest_address(flash):
    """The last address a file wrote, from its flash image (erased bytes are 0xFF)."""
    return len(flash.rstrip(b"\xff")) - 1


def pass_line(kind, path, buffer_size, last, terminal=False):
    """The line of a successful pass: on a terminal, its progress field rewritten with
    every block's value and then the last address; on a pipe, the last address alone."""
    if not terminal:
        return f"{kind} {path}: 00000 - {last:05X} successful\n"
    fields = "".join("\b" * 5 + "%05X" % v for v in range(buffer_size, last + 2, buffer_size))
    return f"{kind} {path}: 00000 - 00000{fields}" + "\b" * 5 + "%05X" % last + " successful\n"


def connected_line(com, baud, suffix="", terminal=False):
    """The connection line when the bootloader answered before the spinner turned."""
    return f"COM {com} at {baud} Baud:" + ("  \bConnected" if terminal else " Connected") \
        + suffix + "\n"


def as_shown(text):
    """The text as a terminal ends up showing it: a backspace moves back over the last
    character, which the next one replaces."""
    lines, line, column = [], [], 0
    for char in text:
        if char == "\n":
            lines.append("".join(line))
            line, column = [], 0
        elif char == "\b":
            column = max(column - 1, 0)
        else:
            line[column:column + 1] = [char]
            column += 1
    return "\n".join(lines + ["".join(line)])
