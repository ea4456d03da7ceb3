#!/usr/bin/env python3
"""Program and verify of a 28 KiB random image on a simulated ATmega328P (simchip, with the
datasheet's 4.5 ms page erase and 4.5 ms page write), side by side in one run:

- our flasher with our bootloader at 115200 Baud and at each fast rate (its fast variants,
  reached with -F), into an erased chip, into one that holds another image (every page
  erased and written) and into one that holds the image already (only page 0 written);
- Debian's avrdude (-c arduino, as the Arduino IDE runs it: -D, verify on) with the
  optiboot bootloader that Debian's arduino-core-avr ships, built here from that package
  at a 1 KiB boot section (the package's hex runs past the end of a 32 KiB flash), at
  115200 Baud (an Uno's setting) and at the fastest rate at which it runs in simchip
  (found by trying the rates from 2 MBaud down).

Then our pair alone programs and verifies 96 KiB on a simulated ATmega2560 at its
fastest rate, from address 0 across the 64 KiB boundary, where simchip loses every byte
that a real chip's receiver would lose: the flash must hold the image exactly, with no
overrun and no frame error on the line.

Both chips start as a serial adapter starts a board when a program opens the port: reset
(EXTRF, which optiboot needs to stay in its loader) the moment the host writes first.
Every byte on the simulated line and every page erase and write is traced, so each pass
is measured against its line time (its bytes in both directions at 10 bits each) and its
page-write time (its erases and writes at 4.5 ms each). A run whose chip fell behind real
time by more than LAG_LIMIT_MS is run again, and gives no figure if it falls behind each
time: its timing is not a real chip's.

Prints the figures with "goal met" or "goal missed"; exits non-zero only when a run fails.

usage: firmware_bench.py --flasher PATH --simchip PATH --firmware-dir DIR
                         --firmware-rates-dir DIR --fast-rates R,R,... --work DIR
                         [--srec-cat PATH] [--avrdude PATH] [--optiboot-dir DIR] [--seed N]
(with tests/ on PYTHONPATH, for quillon_testing)
"""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import time

from quillon_testing.chip import Chip, Firmware
from quillon_testing.images import hex_image

DEFAULT_BAUD = 115200
IMAGE_SIZE = 28 * 1024
MCU = "atmega328p"
BIG_MCU = "atmega2560"
BIG_IMAGE_SIZE = 96 * 1024
PAGE_ERASE_S = PAGE_WRITE_S = 0.0045
FRESH_GOAL = 0.40     # our fresh program + verify against theirs at 115200
REFLASH_GOAL = 0.25   # our program + verify of an image the chip holds, against the same
OPTIBOOT_DIR = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot"
OPTIBOOT_RATES = (2000000, 1000000, 500000, 250000)
RUN_TIMEOUT = 120
LAG_LIMIT_MS = 2.0
ATTEMPTS = 3


class RunFailed(Exception):
    pass


# ---------------------------------------------------------------------------------------
# Preparing


def build_optiboot(source_dir, work, baud):
    """optiboot from the package's own source at `baud`, linked at a 1 KiB boot section
    (0x7C00)."""
    source = os.path.join(source_dir, "optiboot.c")
    avr_gcc = shutil.which("avr-gcc")
    if not os.path.exists(source) or not avr_gcc:
        return None
    elf = os.path.join(work, f"optiboot-1k-{baud}.elf")
    result = subprocess.run(
        [avr_gcc, "-w", f"-mmcu={MCU}", "-Os", "-fno-split-wide-types", "-mrelax",
         "-DF_CPU=16000000L", f"-DBAUD_RATE={baud}", f"-I{source_dir}", "-nostartfiles",
         "-Wl,--section-start=.text=0x7c00", "-Wl,--section-start=.version=0x7ffe",
         "-Wl,--relax", "-o", elf, source], capture_output=True)
    if result.returncode != 0:
        raise RunFailed("building optiboot failed: " + result.stderr.decode(errors="replace"))
    return elf


# ---------------------------------------------------------------------------------------
# One run: a host program against a simulated chip, its output timed as it comes


class Output:
    """The host program's stdout and stderr, each chunk with the moment it came."""

    def __init__(self):
        self.chunks = []  # (monotonic seconds, stream name, bytes)

    def find(self, pattern, offset, stream):
        """The first match of `pattern` in `stream` at or after `offset`: when the chunk
        that completed it came, and where the match ended; (None, None) without one."""
        text = b""
        ends = []
        for when, name, chunk in self.chunks:
            if name == stream:
                text += chunk
                ends.append((len(text), when))
        match = re.compile(pattern).search(text, offset)
        if not match:
            return None, None
        return next(when for end, when in ends if end >= match.end()), match.end()

    def text(self, stream):
        return b"".join(c for _, name, c in self.chunks if name == stream).decode("latin-1")


def run_host(args, env=None):
    """Runs a host program to its end; its exit code, wall time and timed output."""
    output = Output()
    started = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    streams = {proc.stdout.fileno(): "stdout", proc.stderr.fileno(): "stderr"}
    deadline = started + RUN_TIMEOUT
    while streams:
        ready, _, _ = select.select(list(streams), [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            proc.kill()
            proc.wait()
            raise RunFailed(f"{args[0]} did not end within {RUN_TIMEOUT} s")
        now = time.monotonic()
        for fd in ready:
            chunk = os.read(fd, 65536)
            if chunk:
                output.chunks.append((now, streams[fd], chunk))
            else:
                del streams[fd]
    code = proc.wait()
    ended = time.monotonic()
    proc.stdout.close()
    proc.stderr.close()
    return code, ended - started, output


class Trace:
    """The traced line and flash: bytes as (start, end, direction) and page operations
    as (start, kind), in monotonic seconds."""

    def __init__(self, path, stats):
        frequency = int(stats["frequency"])
        frame = int(stats["frame_cycles"]) / frequency
        origin = int(stats["monotonic_origin_ns"]) / 1e9
        self.bytes = []
        self.pages = []
        with open(path) as f:
            for line in f:
                cycle, kind, _ = line.split()
                start = origin + int(cycle) / frequency
                if kind in ("h", "c"):
                    self.bytes.append((start, start + frame, kind))
                else:
                    self.pages.append((start, kind))
        self.bytes.sort()


class Pass:
    """Where the time of a pass went, from the trace: its line time at `baud` and its page
    operations."""

    def __init__(self, trace, start, end, baud):
        inside = [b for b in trace.bytes if start <= b[0] < end]
        self.seconds = end - start
        self.line_bytes = len(inside)
        self.line_time = self.line_bytes * 10 / baud
        self.erased = sum(1 for t, kind in trace.pages if start <= t < end and kind == "E")
        self.written = sum(1 for t, kind in trace.pages if start <= t < end and kind == "W")
        self.page_time = self.erased * PAGE_ERASE_S + self.written * PAGE_WRITE_S
        self.turnarounds = sum(1 for a, b in zip(inside, inside[1:])
                               if a[2] == "c" and b[2] == "h")


class Run:
    """One host program against one simulated chip: its passes and figures."""

    def __init__(self, name, baud, wall, passes, stats):
        self.name = name
        self.baud = baud
        self.wall = wall
        self.passes = passes
        self.stats = stats
        self.lag_ms = float(stats["max_lag_ms"])

    @property
    def valid(self):
        return self.lag_ms <= LAG_LIMIT_MS


def run_once(name, baud, chip_args, host_args, markers, image, work):
    """Runs `host_args` ("{port}" standing for the chip's pseudo-terminal, which is also
    the flasher's COM1) against a chip made of `chip_args`; checks that the flash then
    holds the image, and finds each pass between its two `markers` in the output."""
    trace_path = os.path.join(work, "trace-" + re.sub(r"[^\w]+", "-", name))
    simchip, fw, boot, extra = chip_args
    with Chip(simchip, fw, "--hold-until-input", "--stop-at-application", "--trace", trace_path,
              *extra, boot=boot, work=work) as chip:
        args = [a.replace("{port}", chip.path) for a in host_args]
        code, wall, output = run_host(args, env=dict(os.environ, FLASHER_COM1=chip.path))
        chip.stop()
        stats = chip.stats()
        flash = chip.flash()
    if code != 0:
        raise RunFailed(f"{name}: {args[0]} exited with {code}:\n" + output.text("stdout")
                        + output.text("stderr"))
    if flash[:len(image)] != image:
        raise RunFailed(f"{name}: the flash does not hold the image")
    if stats["overruns"] != "0" or stats["frame_errors"] != "0":
        raise RunFailed(f"{name}: bytes lost on the line ({stats['overruns']} overruns, "
                        f"{stats['frame_errors']} frame errors)")
    trace = Trace(trace_path, stats)
    passes = {}
    offset = 0
    for pass_name, (begin, finish, stream) in markers.items():
        start, offset = output.find(begin, offset, stream)
        end, offset = output.find(finish, offset or 0, stream) if start else (None, None)
        if end is None:
            raise RunFailed(f"{name}: no {pass_name} pass in the output")
        passes[pass_name] = Pass(trace, start, end, baud)
    return Run(name, baud, wall, passes, stats)


def run_pair(*args):
    """run_once until the chip kept up with real time, ATTEMPTS times at most; the last
    run (invalid, if it never did)."""
    for _ in range(ATTEMPTS):
        run = run_once(*args)
        if run.valid:
            break
    return run


# ---------------------------------------------------------------------------------------
# Report


def show_run(run):
    lag = "" if run.valid else (f"  NO FIGURE: the chip fell behind real time by "
                                f"{run.lag_ms:.1f} ms")
    print(f"\n{run.name}: {run.wall:.2f} s wall time{lag}")
    for pass_name, p in run.passes.items():
        pages = (f"{p.seconds / p.page_time:.2f} x its page-write time {p.page_time:.3f} s "
                 f"({p.erased} erased, {p.written} written)" if p.page_time else "no page written")
        print(f"  {pass_name:7} {p.seconds:6.3f} s = {p.seconds / p.line_time:5.2f} x its line "
              f"time {p.line_time:.3f} s ({p.line_bytes} bytes), {pages}; "
              f"{p.turnarounds} turnarounds")


def verdict(ratio, goal, *runs):
    if not all(run.valid for run in runs):
        return "no figure (a chip fell behind real time)"
    return "goal met" if ratio <= goal else "goal missed"


def report(ours, theirs, big):
    for run in ours + theirs:
        show_run(run)
    print()
    print(f"program + verify of {IMAGE_SIZE} bytes, wall time, against avrdude + optiboot at "
          f"{DEFAULT_BAUD} Baud:")
    base = next((run for run in theirs if run.baud == DEFAULT_BAUD), None)
    if base is None:
        print("  avrdude and optiboot: not run (avrdude, avr-gcc or the optiboot source missing)")
    for run in ours + theirs:
        ratio = f" = {run.wall / base.wall:.3f} x" if base else ""
        print(f"  {run.name:50} {run.wall:6.2f} s{ratio}")
    if base:
        fastest = max(run.baud for run in ours)
        fresh = next(r for r in ours if r.baud == fastest and "erased" in r.name)
        other = next(r for r in ours if r.baud == fastest and "another" in r.name)
        again = next(r for r in ours if r.baud == fastest and "holds" in r.name)
        ratio = fresh.wall / base.wall
        print(f"fresh at {fastest} Baud: {ratio:.3f} x (goal at most {FRESH_GOAL:.2f}): "
              f"{verdict(ratio, FRESH_GOAL, fresh, base)}")
        ratio = other.wall / base.wall
        print(f"over another image at {fastest} Baud (every page erased too): {ratio:.3f} x "
              f"(goal at most {FRESH_GOAL:.2f}): {verdict(ratio, FRESH_GOAL, other, base)}")
        ratio = again.wall / base.wall
        print(f"the same image again at {fastest} Baud: {ratio:.3f} x (goal at most "
              f"{REFLASH_GOAL:.2f}): {verdict(ratio, REFLASH_GOAL, again, base)}")
    show_run(big)
    print(f"  {BIG_IMAGE_SIZE} bytes at {big.baud} Baud on the {BIG_MCU}: the flash holds the "
          f"image exactly, no overrun, no frame error: goal met"
          + ("" if big.valid else " (but the chip fell behind real time)"))


# ---------------------------------------------------------------------------------------


# Where the flasher's passes begin and end in its output.
OUR_MARKERS = {"program": (rb"Program ", rb" successful", "stdout"),
               "verify": (rb"Verify ", rb" successful", "stdout")}


def ours_runs(args, image, hexfile, other_hex):
    """Our runs at every rate; with them the builds they ran with, the default rate's
    first and the fastest last."""
    builds = [Firmware(args.firmware_dir, MCU)]
    for baud in args.fast_rates:
        directory = os.path.join(args.firmware_rates_dir, f"avr-{baud}")
        if os.path.exists(os.path.join(directory, f"firmware-{MCU}.txt")):
            builds.append(Firmware(directory, MCU))
    runs = []
    for fw in builds:
        flasher = [args.flasher, "-C1", *fw.flasher_switches(), f"-P{hexfile}", f"-V{hexfile}"]
        states = (("an erased chip", []), ("a chip with another image", ["--flash-hex", other_hex]),
                  ("a chip that holds it", ["--flash-hex", hexfile]))
        for state, extra in states:
            name = f"ours at {fw.baud}, into {state}"
            runs.append(run_pair(name, fw.baud, (args.simchip, fw, None, extra), flasher,
                                 OUR_MARKERS, image, args.work))
    return runs, builds


def their_runs(args, fw, image, hexfile):
    """avrdude with optiboot at 115200 and at the fastest rate that runs."""
    if not args.avrdude:
        return []
    markers = {"program": (rb"Writing \|", rb"100%", "stderr"),
               "verify": (rb"Reading \|", rb"100%", "stderr")}

    def attempt(baud):
        optiboot = build_optiboot(args.optiboot_dir, args.work, baud)
        if not optiboot:
            return None
        avrdude = [args.avrdude, "-c", "arduino", "-p", "m328p", "-P", "{port}", "-b", str(baud),
                   "-D", f"-Uflash:w:{hexfile}:i"]
        chip = (args.simchip, fw, optiboot, ["--reset-flags", "0x02"])
        return run_pair(f"avrdude + optiboot at {baud}", baud, chip, avrdude, markers, image,
                        args.work)

    base = attempt(DEFAULT_BAUD)
    if base is None:
        return []
    for baud in OPTIBOOT_RATES:
        try:
            fast = attempt(baud)
        except RunFailed as failure:
            print(f"(avrdude + optiboot at {baud} Baud does not run in simchip: "
                  f"{str(failure).splitlines()[0]})")
            continue
        return [base, fast]
    return [base]


def main():
    parser = argparse.ArgumentParser()
    for name in ("--flasher", "--simchip", "--firmware-dir", "--firmware-rates-dir", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--fast-rates", required=True,
                        type=lambda text: [int(r) for r in text.split(",") if r])
    parser.add_argument("--srec-cat", default="srec_cat")
    parser.add_argument("--avrdude", default=shutil.which("avrdude"))
    parser.add_argument("--optiboot-dir", default=OPTIBOOT_DIR)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    try:
        print(f"{IMAGE_SIZE} bytes into a simulated {MCU}; page erase and write 4.5 ms each")
        image, hexfile = hex_image(IMAGE_SIZE, args.seed, args.work, args.srec_cat)
        _, other_hex = hex_image(IMAGE_SIZE, args.seed + 2, args.work, args.srec_cat)
        ours, builds = ours_runs(args, image, hexfile, other_hex)
        theirs = their_runs(args, builds[0], image, hexfile)

        big_fw = Firmware(builds[-1].directory, BIG_MCU)
        big_image, big_hex = hex_image(BIG_IMAGE_SIZE, args.seed + 1, args.work, args.srec_cat)
        big = run_pair(f"ours, {BIG_IMAGE_SIZE // 1024} KiB into an erased {BIG_MCU} at "
                       f"{big_fw.baud}", big_fw.baud, (args.simchip, big_fw, None, []),
                       [args.flasher, "-C1", *big_fw.flasher_switches(), f"-P{big_hex}",
                        f"-V{big_hex}"], OUR_MARKERS, big_image, args.work)
        report(ours, theirs, big)
    except (RunFailed, subprocess.CalledProcessError, OSError) as error:
        print(f"firmware_bench: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
