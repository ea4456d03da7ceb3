"""The flasher as a child process in tests: starting it with a COM port on a device,
reading its output to its end or until a pattern shows (without blocking past a
timeout), and what the flasher's lines look like."""
import os
import re
import select
import subprocess
import time

# The last line of a run that went through the passes.
ELAPSED = r"Elapsed time: \d+\.\d\d seconds\n"


def start_flasher(path, *args, com=None, device=None, stdin=subprocess.DEVNULL, env=None):
    """Starts the flasher at `path` with `args`, its stdout and stderr on pipes; COM `com`
    is `device`, and `env` adds to the environment (a value None takes the variable out)."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    if com is not None:
        environment[f"FLASHER_COM{com}"] = device
    return subprocess.Popen([path, *args], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environment)


def finish(proc, timeout=120):
    """Waits for the process; its exit code, stdout and stderr (as Latin-1 text)."""
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode("latin-1"), err.decode("latin-1")


def read_until(proc, pattern, timeout=10):
    """Reads the process's stdout until `pattern` shows; what was read."""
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


def highest_address(flash):
    """The last address a file wrote, from its flash image (erased bytes are 0xFF)."""
    return len(flash.rstrip(b"\xff")) - 1


def pass_line(kind, path, buffer_size, last):
    """The progress line of a pass with every block's value and then the last address."""
    fields = "".join("\b" * 5 + "%05X" % v for v in range(buffer_size, last + 2, buffer_size))
    return f"{kind} {path}: 00000 - 00000{fields}" + "\b" * 5 + "%05X" % last + " successful\n"
