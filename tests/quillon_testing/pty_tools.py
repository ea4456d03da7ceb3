"""Simulated targets as child processes: simtarget (the simulated bootloader) and simchip
(our AVR bootloader in a simulated chip) each serve a new pseudo-terminal, whose path is
the first line they print, and leave their counters and flash content in files of a work
folder. Shared by the end-to-end tests and the benchmarks."""
import os
import select
import signal
import subprocess
import tempfile

# What the flasher shows of simtarget with its default options; the name comes from the
# device list file beside the flasher.
SIMTARGET_DEVICE_LINES = ("Bootloader V1.2\nTarget: 5A4D32 DEMO-MCU\n"
                          "Buffer: 256 Byte\nSize available: 131072 Byte\n")


class PtyTool:
    """A tool started as `args` plus the options for its counter and flash files in
    `work`, or in a temporary folder of its own that lasts until the end of the `with`
    block; `path` is its pseudo-terminal."""

    def __init__(self, args, work=None):
        name = os.path.basename(args[0])
        self.dir = None if work else tempfile.TemporaryDirectory(prefix=f"{name}-")
        work = work or self.dir.name
        self.stats_path = os.path.join(work, "stats")
        self.flash_path = os.path.join(work, "flash.bin")
        for path in (self.stats_path, self.flash_path):
            if os.path.exists(path):
                os.unlink(path)
        args = [*args, "--stats", self.stats_path, "--flash-out", self.flash_path]
        try:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError:
            self.remove_dir()
            raise
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        self.path = self.proc.stdout.readline().decode().strip() if ready else ""
        if not self.path:
            self.stop()
            error = self.error_text()
            self.close()
            self.remove_dir()
            raise RuntimeError(f"{name} printed no pty path: {error}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.remove_dir()

    def wait(self, timeout=30):
        """Waits for the tool to end by itself; its exit code."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """Ends the tool, which then writes its counters and the flash."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def error_text(self):
        """What the tool wrote to stderr, once it has ended."""
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read().decode(errors="replace")

    def stats(self):
        with open(self.stats_path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def close(self):
        """Ends the tool; its files stay for stats() and flash()."""
        self.stop()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def remove_dir(self):
        """Removes the folder of its own, if it has one."""
        if self.dir:
            self.dir.cleanup()
            self.dir = None


class SimTarget(PtyTool):
    """simtarget with these options, exiting after `runs` runs (0: when stopped), with
    its files in `work` (None: in a folder of its own)."""

    def __init__(self, simtarget, work, *options, runs=1):
        args = [simtarget, *options]
        if runs:
            args += ["--exit-after-runs", str(runs)]
        super().__init__(args, work)
