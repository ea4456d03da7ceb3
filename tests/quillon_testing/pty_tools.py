"""Simulated targets as child processes: simtarget (the simulated bootloader) and simchip
(our AVR bootloader in a simulated chip) each serve a new pseudo-terminal, whose path is
the first line they print, and leave their counters and flash content in files of a work
folder. Shared by the end-to-end tests and the benchmarks."""
import os
import select
import signal
import subprocess


class PtyTool:
    """A tool started as `args` plus the options for its counter and flash files in
    `work`; `path` is its pseudo-terminal."""

    def __init__(self, args, work):
        self.stats_path = os.path.join(work, "stats")
        self.flash_path = os.path.join(work, "flash.bin")
        for path in (self.stats_path, self.flash_path):
            if os.path.exists(path):
                os.unlink(path)
        args = [*args, "--stats", self.stats_path, "--flash-out", self.flash_path]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        self.path = self.proc.stdout.readline().decode().strip() if ready else ""
        if not self.path:
            self.close()
            name = os.path.basename(args[0])
            raise RuntimeError(f"{name} printed no pty path: " + self.error_text())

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
        self.stop()
        self.proc.stdout.close()
        self.proc.stderr.close()


class SimTarget(PtyTool):
    """simtarget with these options, exiting after `runs` runs (0: when stopped)."""

    def __init__(self, simtarget, work, *options, runs=1):
        args = [simtarget, *options]
        if runs:
            args += ["--exit-after-runs", str(runs)]
        super().__init__(args, work)
