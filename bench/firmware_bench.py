#!/usr/bin/env python3
"""Program and verify of a 28 KiB image at 115200 Baud on a simulated ATmega328P (simchip,
with the datasheet's 4.5 ms page erase and 4.5 ms page write): our flasher with our
bootloader, and side by side, on the same simulated chip and image, Debian's avrdude
(-c arduino, as the Arduino IDE runs it: -D, verify on) with the optiboot bootloader that
Debian's arduino-core-avr ships, built here from that package at a 1 KiB boot section
(the package's hex runs past the end of a 32 KiB flash). Each pair runs program + verify
and program alone. Then our pair alone programs and verifies 96 KiB on a simulated
ATmega2560, from address 0 across the 64 KiB boundary, where simchip loses every byte
that a real chip's receiver would lose: the flash must hold the image exactly, with no
overrun and no frame error on the line.

The final CRC check of our run is where page 0 is written (an image is only started
once a CRC check has proven it whole): its time, from the host's last CRC byte to the
answer, is the cost of that rule.

Both chips start as a serial adapter starts a board when a program opens the port: reset
(EXTRF, which optiboot needs to stay in its loader) the moment the host writes first.
Every byte on the simulated line is traced, so each pass is measured against its line
time (its bytes in both directions at 10 bits each, at 115200 Baud) and its time is split
into the line busy, the host waiting for the chip (page writes, chip processing), the chip
waiting for the host (turnarounds: each costs more on a real USB adapter than here) and
the pauses of either side. The fixed waits are what the wall time of the host program
holds beyond its passes.

Prints the figures with "goal met" or "goal missed"; exits non-zero only when a run fails.

usage: firmware_bench.py --flasher PATH --simchip PATH --firmware-dir DIR --work DIR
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

BAUD = 115200
IMAGE_SIZE = 28 * 1024
MCU = "atmega328p"
BIG_MCU = "atmega2560"
BIG_IMAGE_SIZE = 96 * 1024
PROGRAM_GOAL = 1.10   # our program pass against its line time
RATIO_GOAL = 0.80     # our program + verify wall time against the other pair's
OPTIBOOT_DIR = "/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot"
RUN_TIMEOUT = 120
USB_LATENCY = 0.001


class RunFailed(Exception):
    pass


def line_seconds(count):
    return count * 10 / BAUD


# ---------------------------------------------------------------------------------------
# Preparing


def build_optiboot(source_dir, work):
    """optiboot from the package's own source, linked at a 1 KiB boot section (0x7C00)."""
    source = os.path.join(source_dir, "optiboot.c")
    avr_gcc = shutil.which("avr-gcc")
    if not os.path.exists(source) or not avr_gcc:
        return None
    elf = os.path.join(work, "optiboot-1k.elf")
    result = subprocess.run(
        [avr_gcc, "-w", f"-mmcu={MCU}", "-Os", "-fno-split-wide-types", "-mrelax",
         "-DF_CPU=16000000L", f"-DBAUD_RATE={BAUD}", f"-I{source_dir}", "-nostartfiles",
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
    """Runs a host program to its end; its wall time and timed output."""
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


def read_trace(path, stats):
    """The traced bytes as (start, end, direction) in monotonic seconds."""
    frequency = int(stats["frequency"])
    frame = int(stats["frame_cycles"]) / frequency
    origin = int(stats["monotonic_origin_ns"]) / 1e9
    events = []
    with open(path) as f:
        for line in f:
            cycle, direction, _ = line.split()
            start = origin + int(cycle) / frequency
            events.append((start, start + frame, direction))
    events.sort()
    return events


def final_check_ms(path, frequency):
    """From the host's last CRC byte to the answer, in the last CRC check on the line
    (ESCAPE CMD_CHECKCRC, ANS_CONTINUE, two CRC bytes, the answer), in ms."""
    with open(path) as f:
        events = [(int(cycle), direction, int(byte, 16))
                  for cycle, direction, byte in (line.split() for line in f)]
    host_frame = 10 * frequency / BAUD
    for i in range(len(events) - 6, -1, -1):
        window = events[i:i + 6]
        if ([(d, b) for _, d, b in window[:3]] == [("h", 0xA5), ("h", 0x06), ("c", 0xA9)]
                and [d for _, d, _ in window[3:]] == ["h", "h", "c"]):
            return (window[5][0] - window[4][0] - host_frame) * 1000 / frequency
    return None


class Breakdown:
    """Where the time of a stretch went, from the traced line."""

    # A gap before a chip byte is the chip at work (page writes, answers); one before a
    # host byte after a chip byte is the host turning the line around; one between two host
    # bytes a pause of the host.
    KINDS = ("line busy", "the chip working", "host turnarounds", "host pauses")
    GAP_KIND = {("h", "c"): "the chip working", ("c", "c"): "the chip working",
                ("c", "h"): "host turnarounds", ("h", "h"): "host pauses"}

    def __init__(self, events, start, end):
        inside = [e for e in events if start <= e[0] < end]
        self.seconds = end - start
        self.bytes = {"h": sum(1 for e in inside if e[2] == "h"),
                      "c": sum(1 for e in inside if e[2] == "c")}
        self.line_time = line_seconds(self.bytes["h"] + self.bytes["c"])
        self.time = dict.fromkeys(self.KINDS, 0.0)
        self.turnarounds = 0
        self.edges = 0.0
        if not inside:
            self.edges = self.seconds
            return
        self.edges = (inside[0][0] - start) + max(0.0, end - max(e[1] for e in inside))
        busy_until, last = inside[0][1], inside[0][2]
        self.time["line busy"] = inside[0][1] - inside[0][0]
        for e_start, e_end, direction in inside[1:]:
            gap = e_start - busy_until
            if gap > 0:
                self.time[self.GAP_KIND[(last, direction)]] += gap
            self.time["line busy"] += max(0.0, e_end - max(e_start, busy_until))
            if last == "c" and direction == "h":
                self.turnarounds += 1
            if e_end > busy_until:
                busy_until, last = e_end, direction


class Run:
    """One host program against one simulated chip: its passes and figures."""

    def __init__(self, name, wall, passes, events, stats, own_times=None):
        self.name = name
        self.wall = wall
        self.passes = {pass_name: Breakdown(events, start, end)
                       for pass_name, (start, end) in passes.items()}
        self.own_times = own_times or {}
        self.stats = stats
        self.fixed = wall - sum(b.seconds for b in self.passes.values())


def run_pair(name, chip_args, host_args, markers, image, work, own_times=None):
    """Runs `host_args` ("{port}" standing for the chip's pseudo-terminal, which is also
    the flasher's COM1) against a chip made of `chip_args`; checks that the flash then
    holds the image, and finds each pass between its two `markers` in the output."""
    trace = os.path.join(work, f"trace-{name}")
    simchip, fw, boot, extra = chip_args
    with Chip(simchip, fw, "--hold-until-input", "--stop-at-application", "--trace", trace,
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
    passes = {}
    offset = 0
    for pass_name, (begin, finish, stream) in markers.items():
        start, offset = output.find(begin, offset, stream)
        end, offset = output.find(finish, offset or 0, stream) if start else (None, None)
        if end is None:
            raise RunFailed(f"{name}: no {pass_name} pass in the output")
        passes[pass_name] = (start, end)
    times = {}
    if own_times:
        for pass_name, pattern in own_times.items():
            found = re.findall(pattern, output.text("stderr"))
            if found:
                times[pass_name] = float(found[0])
    return Run(name, wall, passes, read_trace(trace, stats), stats, times)


# ---------------------------------------------------------------------------------------
# Report


def show_run(run):
    print(f"\n{run.name}: {run.wall:.2f} s wall time; fixed waits and start-up beyond the "
          f"passes {run.fixed:.2f} s")
    for pass_name, b in run.passes.items():
        own = run.own_times.get(pass_name)
        own_text = f" (it reports {own:.2f} s)" if own is not None else ""
        print(f"  {pass_name} pass: {b.seconds:.3f} s{own_text} = "
              f"{b.seconds / b.line_time:.3f} x its line time {b.line_time:.3f} s "
              f"({b.bytes['h']} bytes to the chip, {b.bytes['c']} from it); "
              f"{b.turnarounds} turnarounds")
        parts = [f"{kind} {b.time[kind]:.3f} s" for kind in Breakdown.KINDS
                 if b.time[kind] >= 0.0005]
        if b.edges >= 0.0005:
            parts.append(f"host before the first and after the last byte {b.edges:.3f} s")
        print("    " + "; ".join(parts))


def verdict(met):
    return "goal met" if met else "goal missed"


def report_big(run, check_ms):
    show_run(run)
    print(f"  line faults: {run.stats['overruns']} overruns, {run.stats['frame_errors']} frame "
          f"errors; the flash holds the image exactly")
    if check_ms is not None:
        print(f"  final CRC check with page 0 written: {check_ms:.2f} ms from the host's CRC to "
              "the answer")


def report(ours, theirs, ours_program, theirs_program):
    show_run(ours)
    show_run(ours_program)
    if theirs:
        show_run(theirs)
        show_run(theirs_program)
    print()
    program = ours.passes["program"]
    ratio = program.seconds / program.line_time
    print(f"our program pass: {ratio:.3f} x its line time (goal at most {PROGRAM_GOAL:.2f}): "
          f"{verdict(ratio <= PROGRAM_GOAL)}")
    if not theirs:
        print("avrdude and optiboot: not run (avrdude, avr-gcc or the optiboot source missing)")
        return
    both = ours.wall / theirs.wall
    alone = ours_program.wall / theirs_program.wall
    print(f"program + verify, wall time: ours {ours.wall:.2f} s, theirs {theirs.wall:.2f} s, "
          f"ratio {both:.3f} ({(1 - both) * 100:.0f} % less; goal at least "
          f"{(1 - RATIO_GOAL) * 100:.0f} % less): {verdict(both <= RATIO_GOAL)}")
    print(f"program alone, wall time: ours {ours_program.wall:.2f} s, theirs "
          f"{theirs_program.wall:.2f} s, ratio {alone:.3f}")
    ours_turns = sum(b.turnarounds for b in ours.passes.values())
    their_turns = sum(b.turnarounds for b in theirs.passes.values())
    print(f"line turnarounds in the passes: ours {ours_turns}, theirs {their_turns}"
          + (f" ({their_turns / ours_turns:.1f} times as many)" if ours_turns else ""))
    # A USB serial adapter holds received bytes back for its latency timer, about 1 ms
    # with Linux's low-latency setting; every turnaround waits for it once.
    ours_usb = ours.wall + ours_turns * USB_LATENCY
    theirs_usb = theirs.wall + their_turns * USB_LATENCY
    print(f"the same with {USB_LATENCY * 1000:.0f} ms more per turnaround, as through a USB serial "
          f"adapter: ours {ours_usb:.2f} s, theirs {theirs_usb:.2f} s, ratio "
          f"{ours_usb / theirs_usb:.3f} (an estimate, not a measurement)")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--flasher", "--simchip", "--firmware-dir", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--srec-cat", default="srec_cat")
    parser.add_argument("--avrdude", default=shutil.which("avrdude"))
    parser.add_argument("--optiboot-dir", default=OPTIBOOT_DIR)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    try:
        fw = Firmware(args.firmware_dir, MCU)
        if fw.baud != BAUD:
            raise RunFailed(f"the firmware was built for {fw.baud} Baud, not {BAUD}")
        image, hexfile = hex_image(IMAGE_SIZE, args.seed, args.work, args.srec_cat)
        ours_markers = {"program": (rb"Program ", rb" successful", "stdout"),
                        "verify": (rb"Verify ", rb" successful", "stdout")}
        ours_chip = (args.simchip, fw, None, [])
        print(f"{IMAGE_SIZE} bytes at {BAUD} Baud into a simulated {MCU}; page erase and write "
              "4.5 ms each")
        flasher = [args.flasher, "-C1", *fw.flasher_switches()]
        ours = run_pair("ours, program + verify", ours_chip,
                        flasher + [f"-P{hexfile}", f"-V{hexfile}"], ours_markers, image,
                        args.work)
        ours_program = run_pair("ours, program alone", ours_chip, flasher + [f"-P{hexfile}"],
                                {"program": ours_markers["program"]}, image, args.work)
        theirs = theirs_program = None
        optiboot = build_optiboot(args.optiboot_dir, args.work) if args.avrdude else None
        if optiboot:
            their_chip = (args.simchip, fw, optiboot, ["--reset-flags", "0x02"])
            avrdude = [args.avrdude, "-c", "arduino", "-p", "m328p", "-P", "{port}",
                       "-b", str(BAUD), "-D"]
            their_markers = {"program": (rb"Writing \|", rb"100%", "stderr"),
                             "verify": (rb"Reading \|", rb"100%", "stderr")}
            own = {"program": rb"Writing \| #+ \| 100% ([0-9.]+)s".decode(),
                   "verify": rb"Reading \| #+ \| 100% ([0-9.]+)s".decode()}
            theirs = run_pair("avrdude + optiboot, program + verify", their_chip,
                              avrdude + [f"-Uflash:w:{hexfile}:i"], their_markers, image,
                              args.work, own_times=own)
            theirs_program = run_pair("avrdude + optiboot, program alone", their_chip,
                                      avrdude + ["-V", f"-Uflash:w:{hexfile}:i"],
                                      {"program": their_markers["program"]}, image,
                                      args.work, own_times=own)
        report(ours, theirs, ours_program, theirs_program)
        check = final_check_ms(os.path.join(args.work, "trace-ours, program + verify"),
                               int(ours.stats["frequency"]))
        if check is not None:
            print(f"final CRC check with page 0 written (ATmega328P): {check:.2f} ms from the "
                  "host's CRC to the answer")

        big = Firmware(args.firmware_dir, BIG_MCU)
        big_image, big_hex = hex_image(BIG_IMAGE_SIZE, args.seed + 1, args.work, args.srec_cat)
        name = f"ours, {BIG_IMAGE_SIZE // 1024} KiB on the {BIG_MCU}, program + verify"
        big_run = run_pair(name, (args.simchip, big, None, []),
                           [args.flasher, "-C1", *big.flasher_switches(), f"-P{big_hex}",
                            f"-V{big_hex}"], ours_markers, big_image, args.work)
        if big_run.stats["overruns"] != "0" or big_run.stats["frame_errors"] != "0":
            raise RunFailed(f"{name}: bytes lost on the line")
        report_big(big_run, final_check_ms(os.path.join(args.work, f"trace-{name}"),
                                           int(big_run.stats["frequency"])))
    except (RunFailed, subprocess.CalledProcessError, OSError) as error:
        print(f"firmware_bench: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
