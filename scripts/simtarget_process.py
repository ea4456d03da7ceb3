"""simtarget as a child process: it serves a new pseudo-terminal, and its counters and
flash content land in files of a work folder. Shared by the end-to-end tests and the
benchmark."""
import os
import select
import signal
import subprocess


class SimTarget:
    def __init__(self, simtarget, work, *options, runs=1):
        self.stats_path = os.path.join(work, "stats")
        self.flash_path = os.path.join(work, "flash.bin")
        for path in (self.stats_path, self.flash_path):
            if os.path.exists(path):
                os.unlink(path)
        args = [simtarget, "--stats", self.stats_path, "--flash-out", self.flash_path, *options]
        if runs:
            args += ["--exit-after-runs", str(runs)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        self.path = self.proc.stdout.readline().decode().strip() if ready else ""
        if not self.path:
            self.close()
            raise RuntimeError("simtarget printed no pty path")

    def wait(self, timeout=30):
        """Waits for the tool to end (after its runs); its exit code."""
        return self.proc.wait(timeout=timeout)

    def error_text(self):
        return self.proc.stderr.read().decode(errors="replace")

    def stats(self):
        with open(self.stats_path) as f:
            return dict(line.strip().split("=", 1) for line in f if "=" in line)

    def flash(self):
        with open(self.flash_path, "rb") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
