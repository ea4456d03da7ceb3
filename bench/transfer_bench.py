#!/usr/bin/env python3
"""Program + verify of a 0x40000-byte image with the real flasher against simtarget on a
pseudo-terminal: once paced at 115200 Baud, once unpaced. Prints a table of figures
against their goals and exits non-zero only when a run itself fails.

The passes are timed from the moment the "Program" header shows on the flasher's stdout
(a pseudo-terminal, so that the progress field shows every block) to the " successful"
of the verify line (read as it comes, with timestamps); the
flasher's CPU time is sampled from /proc at those two moments.

The image comes from quillon_testing.images (SEED 5 by default), made into Intel HEX by
srec_cat. simtarget: --buffer 256, --flash-size 0x40000, --page-write-us 0, and for the
paced run --baud 115200.

With --wine-com1 LINK the flasher is a Windows program run under Wine (WINEPREFIX from
the environment) whose COM1 is LINK: simtarget makes LINK point at its pty.

usage: transfer_bench.py --flasher PATH --simtarget PATH --work DIR
                         [--srec-cat PATH] [--seed N] [--no-unpaced] [--wine-com1 LINK]
(with tests/ on PYTHONPATH, for quillon_testing)
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time

from quillon_testing.flasher_process import start_flasher
from quillon_testing.images import hex_image
from quillon_testing.pty_tools import SimTarget

IMAGE_SIZE = 0x40000
BLOCK = 256
BAUD = 115200
ESCAPED = (0x13, 0xA5)

EFFICIENCY_GOAL = 0.98
CPU_GOAL = 0.02
MEMORY_GOAL_KIB = IMAGE_SIZE // 1024 + 4096

RUN_TIMEOUT = 300.0


class RunFailed(Exception):
    pass


# ---------------------------------------------------------------------------------------
# The image and what it puts on the line


def make_image(work, seed, srec_cat):
    image, hexfile = hex_image(IMAGE_SIZE, seed, work, srec_cat)
    if len(image) != IMAGE_SIZE:
        raise RunFailed(f"the image has {len(image)} bytes, not {IMAGE_SIZE}")
    return image, hexfile


def line_bytes(data):
    """Bytes the flasher sends for `data`: the escaped values take two."""
    return len(data) + sum(data.count(b) for b in ESCAPED)


class LineBudget:
    """What each stretch of the run puts on the line, in both directions."""

    def __init__(self, image):
        data = line_bytes(image)
        self.blocks = len(image) // BLOCK
        self.escapes = data - len(image)
        # ESCAPE CMD_PROGRAM, the data, ESCAPE CMD_END; ANS_CONTINUE a block, ANS_SUCCESS.
        self.program = 2 + data + 2 + self.blocks + 1
        # ESCAPE CMD_VERIFY, sent before the verify header shows (no answer to it).
        self.between = 2
        # The data, ESCAPE CMD_END; ANS_SUCCESS.
        self.verify = data + 2 + 1
        self.total = self.program + self.between + self.verify
        self.block_data = [line_bytes(image[i:i + BLOCK]) for i in range(0, len(image), BLOCK)]


def line_seconds(count):
    return count * 10 / BAUD


# ---------------------------------------------------------------------------------------
# Looking at the flasher from outside


def cpu_seconds(pid):
    """CPU time of all the process's threads: schedstat (ns), else stat (clock ticks)."""
    try:
        total = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def machine_cpu():
    """(busy, total, steal) jiffies of all CPUs together, from /proc/stat."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    steal = fields[7] if len(fields) > 7 else 0
    total = sum(fields[:8])
    return total - idle - steal, total, steal


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


class Target(SimTarget):
    """simtarget serving a fresh pty, erased flash of the image's size."""

    def __init__(self, simtarget, work, paced, link=None):
        options = ["--buffer", str(BLOCK), "--flash-size", hex(IMAGE_SIZE), "--page-write-us", "0"]
        if link:
            options += ["--link", link]
        if paced:
            options += ["--baud", str(BAUD)]
        try:
            super().__init__(simtarget, work, *options)
        except RuntimeError as error:
            raise RunFailed(str(error))

    def finish(self, timeout=15):
        try:
            code = self.wait(timeout)
        except subprocess.TimeoutExpired:
            raise RunFailed("simtarget did not end after the run")
        if code != 0:
            raise RunFailed(f"simtarget exited with {code}: " + self.error_text())


PROGRESS = re.compile(rb"\x08{5}[0-9A-F]{5}")

# Wine's console on a terminal writes its screen with escape sequences: the cursor hidden
# and shown around each write, a move left for backspaces, CR LF line ends.
CONTROL_SEQUENCE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")


def plain_text(data):
    """Console output as the flasher wrote it: moves left as backspaces, no other
    escape sequences, LF line ends."""
    def one(m):
        return b"\x08" * int(m.group(1) or b"1") if m.group(2) == b"D" else b""
    return CONTROL_SEQUENCE.sub(one, data).replace(b"\r\n", b"\n")


def complete_part(data):
    """How much of `data` ends outside an escape sequence or a line end being written."""
    cut = len(data)
    escape = data.rfind(b"\x1b")
    if escape != -1 and not CONTROL_SEQUENCE.match(data, escape):
        cut = escape
    return cut - 1 if data[:cut].endswith(b"\r") else cut


class Watch:
    """Reads the flasher's stdout as it comes and notes when each landmark showed, with
    the flasher's (and the target's) CPU time and the flasher's peak RSS there."""

    def __init__(self, flasher_pid, target_pid):
        self.pids = (flasher_pid, target_pid)
        self.output = b""
        self.unread = b""  # an escape sequence or line end not yet whole
        self.scanned = 0
        self.events = {}  # name -> (time, flasher cpu, target cpu)
        self.machine = {}  # name -> machine_cpu()
        self.marks = {"Program": [], "Verify": []}  # progress field updates, per pass
        self.pass_now = None
        self.rss = None

    def sample(self, name, now):
        self.events[name] = (now, cpu_seconds(self.pids[0]), cpu_seconds(self.pids[1]))
        self.machine[name] = machine_cpu()
        self.note_rss()

    def note_rss(self):
        rss = peak_rss_kib(self.pids[0])
        if rss is not None:
            self.rss = max(self.rss or 0, rss)

    def feed(self, chunk, now):
        data = self.unread + chunk
        cut = complete_part(data)
        self.output += plain_text(data[:cut])
        self.unread = data[cut:]
        # Landmarks are matched from where the last complete one ended.
        while True:
            text = self.output[self.scanned:]
            if self.pass_now is None:
                m = re.search(rb"(?:^|\n)(Program|Verify) ", text)
                if not m:
                    return
                self.pass_now = m.group(1).decode()
                self.sample(self.pass_now + " header", now)
                self.scanned += m.end()
                continue
            m_progress = PROGRESS.search(text)
            m_end = re.search(rb" (successful|failed!)\n", text)
            if m_progress and (not m_end or m_progress.start() < m_end.start()):
                self.marks[self.pass_now].append(now)
                self.scanned += m_progress.end()
                continue
            if m_end:
                if m_end.group(1) != b"successful":
                    raise RunFailed(f"the {self.pass_now} pass failed")
                self.sample(self.pass_now + " end", now)
                self.pass_now = None
                self.scanned += m_end.end()
                continue
            return


def run_transfer(options, image, hexfile, budget, paced):
    work = os.path.join(options.work, "paced" if paced else "unpaced")
    os.makedirs(work, exist_ok=True)
    target = Target(options.simtarget, work, paced, options.wine_com1)
    flasher = None
    try:
        env = {"FLASHER_COM1": target.path}
        command = [options.flasher]
        if options.wine_com1:
            # The Windows flasher would take FLASHER_COM1 as a Windows port name; its COM1
            # is the prefix's, which the link points at the target's pty.
            env = {"FLASHER_COM1": None, "WINEDEBUG": "-all"}
            command = ["wine", options.flasher]
            hexfile = "Z:" + os.path.abspath(hexfile).replace("/", "\\")
        # Its output on a terminal, where every block end rewrites the progress field.
        flasher = start_flasher(*command, f"-B{BAUD}", "-C1", f"-P{hexfile}", f"-V{hexfile}",
                                env=env, terminal=True)
        started = time.monotonic()
        watch = Watch(flasher.pid, target.proc.pid)
        out_fd = flasher.stdout.fileno()
        err_fd = flasher.stderr.fileno()
        errors = b""
        open_fds = {out_fd, err_fd}
        while open_fds:
            left = started + RUN_TIMEOUT - time.monotonic()
            if left <= 0:
                raise RunFailed("the flasher did not finish within %d s" % RUN_TIMEOUT)
            ready, _, _ = select.select(list(open_fds), [], [], min(left, 0.05))
            now = time.monotonic()
            # The image is freed at the end: the peak is read while the process lives.
            watch.note_rss()
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal's writer has gone
                    chunk = b""
                if not chunk:
                    open_fds.discard(fd)
                elif fd == out_fd:
                    watch.feed(chunk, now)
                else:
                    errors += chunk
        _, status, usage = os.wait4(flasher.pid, 0)
        ended = time.monotonic()
        flasher.returncode = os.waitstatus_to_exitcode(status)
        output = watch.output.decode("latin-1")
        if flasher.returncode != 0:
            raise RunFailed(f"the flasher exited with {flasher.returncode}:\n{output}"
                            + errors.decode("latin-1"))
        for name in ("Program header", "Program end", "Verify header", "Verify end"):
            if name not in watch.events:
                raise RunFailed(f"no {name} in the flasher's output:\n{output}")
        target.finish()
        flash = target.flash()
        if flash != image:
            raise RunFailed("the flash differs from the image after the run")
        stats = target.stats()
        if int(stats.get("blocks_written", -1)) != budget.blocks:
            raise RunFailed(f"simtarget wrote {stats.get('blocks_written')} blocks, "
                            f"expected {budget.blocks}")
        elapsed = re.search(r"Elapsed time: +([0-9.]+) seconds", output)
        return Result(watch, usage, ended - started, float(elapsed.group(1)) if elapsed else None,
                      budget)
    finally:
        if flasher is not None:
            if flasher.poll() is None and flasher.returncode is None:
                flasher.kill()
                flasher.wait()
            flasher.stdout.close()
            flasher.stderr.close()
        target.close()


class Result:
    def __init__(self, watch, usage, process_wall, elapsed_line, budget):
        ev = watch.events
        self.budget = budget
        t0, c0, s0 = ev["Program header"]
        t1, c1, s1 = ev["Verify end"]
        self.window = t1 - t0
        self.cpu = (c1 - c0) if c0 is not None and c1 is not None else None
        self.target_cpu = (s1 - s0) if s0 is not None and s1 is not None else None
        self.process_cpu = usage.ru_utime + usage.ru_stime
        self.process_wall = process_wall
        self.maxrss_kib = watch.rss if watch.rss is not None else usage.ru_maxrss
        self.elapsed_line = elapsed_line
        self.segments = []
        for name, start, end, count in (
                ("program pass", "Program header", "Program end", budget.program),
                ("between passes", "Program end", "Verify header", budget.between),
                ("verify pass", "Verify header", "Verify end", budget.verify)):
            (ta, ca, _), (tb, cb, _) = ev[start], ev[end]
            cpu = cb - ca if ca is not None and cb is not None else None
            self.segments.append((name, tb - ta, line_seconds(count), cpu))
        self.block_excess = self.program_block_excess(watch.marks["Program"])
        m0, m1 = watch.machine["Program header"], watch.machine["Verify end"]
        self.machine_busy = self.machine_steal = None
        if m0 and m1 and m1[1] > m0[1]:
            self.machine_busy = (m1[0] - m0[0]) / (m1[1] - m0[1]) * (os.cpu_count() or 1)
            self.machine_steal = (m1[2] - m0[2]) / (m1[1] - m0[1]) * (os.cpu_count() or 1)

    def program_block_excess(self, marks):
        """Time between progress updates of the program pass beyond the block's own line
        time (its data and the ANS_CONTINUE), in seconds. (In the verify pass the updates
        land on the flasher's 48-byte hand-overs, so single blocks say little there.)"""
        excess = []
        for k in range(1, min(len(marks), self.budget.blocks)):
            line = line_seconds(self.budget.block_data[k] + 1)
            excess.append(marks[k] - marks[k - 1] - line)
        return excess

    @property
    def efficiency(self):
        return line_seconds(self.budget.total) / self.window

    @property
    def cpu_ratio(self):
        return None if self.cpu is None else self.cpu / self.window


# ---------------------------------------------------------------------------------------
# Report


def verdict(met):
    return "goal met" if met else "goal missed"


def ms(seconds):
    return f"{seconds * 1e3:9.1f} ms"


def block_summary(excess):
    """The per-block figures of the program pass, where every block ends with a wait for
    ANS_CONTINUE, so that each progress update sits at the same point of its block."""
    if not excess:
        return "no progress updates seen"
    ordered = sorted(excess)
    mean = sum(excess) / len(excess)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    late = sum(1 for e in excess if e > 0.001)
    return (f"mean {mean * 1e6:.0f} us, median {ordered[len(ordered) // 2] * 1e6:.0f} us, "
            f"p99 {p99 * 1e3:.1f} ms, max {ordered[-1] * 1e3:.1f} ms, {late} blocks over 1 ms")


def print_table(rows):
    header = ("figure", "value", "goal", "verdict")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(*r).rstrip())


def report(paced, unpaced, budget):
    rows = []
    rows.append(("line efficiency, paced 115200 Baud", f"{paced.efficiency:.4f}",
                 f">= {EFFICIENCY_GOAL}", verdict(paced.efficiency >= EFFICIENCY_GOAL)))
    ratio = paced.cpu_ratio
    rows.append(("flasher CPU / wall in the passes", "n/a" if ratio is None else f"{ratio:.4f}",
                 f"< {CPU_GOAL}", "n/a" if ratio is None else verdict(ratio < CPU_GOAL)))
    rss = max(paced.maxrss_kib, unpaced.maxrss_kib if unpaced else 0)
    rows.append(("flasher peak RSS (VmHWM)", f"{rss} KiB",
                 f"< {IMAGE_SIZE // 1024} + 4096 KiB", verdict(rss < MEMORY_GOAL_KIB)))
    if unpaced:
        rate = 2 * IMAGE_SIZE / unpaced.window
        rows.append(("unpaced: image bytes/s, both passes", f"{rate:.0f}",
                     f"(115200-Baud line: {2 * IMAGE_SIZE / line_seconds(budget.total):.0f})",
                     "info"))
        if unpaced.cpu is not None:
            per_byte = unpaced.cpu / (2 * IMAGE_SIZE) * 1e9
            rows.append(("unpaced: flasher CPU per image byte", f"{per_byte:.0f} ns", "", "info"))
            rows.append(("unpaced: flasher CPU / wall in the passes",
                         f"{unpaced.cpu_ratio:.4f}", "", "info"))
    print()
    print_table(rows)

    print()
    print(f"image: {IMAGE_SIZE} bytes, {budget.escapes} escaped (0x13/0xA5), {budget.blocks} "
          f"blocks of {BLOCK}; on the line in the passes: {budget.total} bytes "
          f"= {line_seconds(budget.total):.3f} s at {BAUD} Baud")
    for name, result in (("paced", paced), ("unpaced", unpaced)):
        if result is None:
            continue
        print(f"\n{name}: passes {result.window:.3f} s measured"
              + (f" (the flasher's own 'Elapsed time', with the final CRC check: "
                 f"{result.elapsed_line:.2f} s)" if result.elapsed_line is not None else ""))
        print(f"  {'stretch':<16}{'measured':>13}{'line time':>13}{'line idle':>13}"
              f"{'of passes':>11}{'flasher CPU':>14}")
        for seg, measured, line_t, cpu in result.segments:
            cpu_text = "n/a" if cpu is None else ms(cpu)
            share = (measured - line_t) / result.window * 100
            print(f"  {seg:<16}{ms(measured):>13}{ms(line_t):>13}{ms(measured - line_t):>13}"
                  f"{share:>10.2f}%{cpu_text:>14}")
        print(f"  program pass, time per block beyond its line time (data + ANS_CONTINUE): "
              f"{block_summary(result.block_excess)}")
        cpu_text = "n/a" if result.cpu is None else f"{result.cpu:.3f} s"
        target_text = ("n/a" if result.target_cpu is None
                       else f"{result.target_cpu / result.window:.4f}")
        print(f"  flasher CPU in the passes {cpu_text}; whole process "
              f"{result.process_cpu:.3f} s in {result.process_wall:.2f} s; simtarget CPU / wall "
              f"{target_text}; flasher peak RSS {result.maxrss_kib} KiB")
        if result.machine_busy is not None:
            print(f"  machine during the passes: {result.machine_busy:.2f} of "
                  f"{os.cpu_count()} CPUs busy (all processes), steal {result.machine_steal:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flasher", required=True)
    parser.add_argument("--simtarget", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--srec-cat", default="srec_cat")
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--no-unpaced", action="store_true", help="skip the unpaced run")
    parser.add_argument("--wine-com1", help="run the (Windows) flasher under Wine, COM1 here")
    options = parser.parse_args()
    try:
        image, hexfile = make_image(options.work, options.seed, options.srec_cat)
        budget = LineBudget(image)
        print(f"paced run: {BAUD} Baud, about {line_seconds(budget.total):.0f} s ...", flush=True)
        paced = run_transfer(options, image, hexfile, budget, True)
        unpaced = None
        if not options.no_unpaced:
            print("unpaced run ...", flush=True)
            unpaced = run_transfer(options, image, hexfile, budget, False)
    except (RunFailed, subprocess.CalledProcessError, OSError) as error:
        print(f"bench: run failed: {error}", file=sys.stderr)
        return 1
    report(paced, unpaced, budget)
    return 0


if __name__ == "__main__":
    sys.exit(main())
