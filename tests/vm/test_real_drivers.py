"""The flasher on Linux's real serial drivers, in a QEMU guest with Debian's kernel.

The guest has four 16550 UARTs (COM1 and COM2 on simtarget on this host, COM3 and COM4
on nothing), two FTDI adapters (QEMU's usb-serial: one on xHCI, one on UHCI, each on a
simtarget here) and an Arduino Uno's CDC-ACM port (the gadget g_serial on dummy_hcd,
with simtarget on its gadget side in the guest). QEMU hands the rate that the guest's
driver set on to the pseudo-terminal, so the simtargets here pace at the rate the
driver really programmed; the one in the guest paces at the rate it is given.

One machine serves every test; a test leaves it as it found it, but for the UHCI
adapter that its test unplugs."""
import contextlib
import hashlib
import os
import re
import sys
import tempfile
import time
import unittest

import guest
from quillon_testing import images
from quillon_testing.processes import wait_until
from quillon_testing.pty_tools import SimTarget

FLASHER = os.environ["FLASHER"]
SIMTARGET = os.environ["SIMTARGET"]
SET_BAUD_BASE = os.environ["SET_BAUD_BASE"]
SREC_CAT = os.environ.get("SREC_CAT", "srec_cat")

IMAGE_SIZE = 28 * 1024
FLASH_SIZE = 0x20000  # simtarget's
RATES = (115200, 57600, 9600)
# The fast lane (-F): a rate above 115200, for the drivers that set it (the USB ones).
FAST_RATE = 1000000
# The USB controllers' PCI slots, by which the two FTDI adapters are told apart.
XHCI_SLOT = 5
UHCI_SLOT = 6
# A run's time beyond its passes: waking, the device information, the end (about 1 s).
MOST_OVERHEAD_S = 5.0
ELAPSED = re.compile(r"Elapsed time: (\d+\.\d\d) seconds\n")
REAL = re.compile(r"real\s+(\d+)m\s+([\d.]+)s")


def time_of(text):
    """The wall time that busybox's `time` printed, in seconds."""
    match = REAL.search(text)
    if not match:
        raise AssertionError(f"no time in {text!r}")
    return int(match.group(1)) * 60 + float(match.group(2))


class Image:
    """A hex file of `size` bytes for one run, its flash and where the guest finds it."""

    def __init__(self, work, seed, size=IMAGE_SIZE):
        _, self.hex = images.hex_image(size, seed, os.path.join(work, "images"),
                                       srec_cat=SREC_CAT)
        self.flash = images.flash_image(SREC_CAT, self.hex, FLASH_SIZE,
                                        os.path.join(work, "images"))
        self.guest_path = "/work/" + os.path.basename(self.hex)
        self.size = size

    def content(self):
        with open(self.hex, "rb") as f:
            return f.read()


class HostTarget:
    """A simtarget on this host that a port of the guest is wired to, for every run."""

    def __init__(self, stack):
        self.sim = stack.enter_context(SimTarget(SIMTARGET, None, "--pace", runs=0))

    def runs(self):
        """How many runs have ended at the target (with the leave sequence)."""
        try:
            return int(self.sim.stats().get("runs", 0))
        except FileNotFoundError:
            return 0

    def expect_run(self, test, before):
        """Waits for the one run after `before` runs to reach the target; its flash."""
        wait_until(f"run {before + 1} at the target", lambda: self.runs() > before,
                   timeout=15)
        test.assertEqual(self.runs(), before + 1, "more than one run reached the target")
        return self.sim.flash()


class RealDrivers(unittest.TestCase):
    efficiency = {}  # (driver, rate): (bytes sent in the passes, elapsed, whole run)
    notes = []  # what else the summary at the end shows

    @classmethod
    def setUpClass(cls):
        reason = guest.available()
        if reason:
            raise AssertionError(reason)
        cls.stack = contextlib.ExitStack()
        try:
            cls.boot()
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def boot(cls):
        cls.started = time.monotonic()
        cls.work = cls.stack.enter_context(tempfile.TemporaryDirectory(prefix="vm-"))
        cls.com1 = HostTarget(cls.stack)
        cls.com2 = HostTarget(cls.stack)
        cls.ftdi_xhci = HostTarget(cls.stack)
        cls.ftdi_uhci = HostTarget(cls.stack)
        # One image a run, so that no run can pass on what an earlier one left.
        cls.images = {}
        for seed, name in enumerate(["uhci", "group", "ctrl-c", "unplug"] + [
                f"{driver}-{rate}" for driver in ("8250", "ftdi", "acm") for rate in RATES] + [
                f"{driver}-{FAST_RATE}" for driver in ("ftdi", "acm")]):
            cls.images[name] = Image(cls.work, 101 + seed,
                                     4096 if name == "group" else IMAGE_SIZE)
        release, kernel_path = guest.kernel()
        files = {
            "etc/passwd": b"root:x:0:0:root:/root:/bin/sh\nada:x:1000:1000:Ada:/tmp:/bin/sh\n",
            "etc/group": b"root:x:0:\ndialout:x:20:\nada:x:1000:\n",
            "etc/shells": b"/bin/sh\n",
            "etc/nsswitch.conf": b"passwd: files\ngroup: files\n",
        }
        with open(os.path.join(os.path.dirname(FLASHER), "flasher.DEF"), "rb") as f:
            files["usr/bin/flasher.DEF"] = f.read()
        for image in cls.images.values():
            files[image.guest_path] = image.content()
        initramfs = os.path.join(cls.work, "initramfs")
        guest.build_initramfs(
            initramfs, release, [FLASHER, SIMTARGET, SET_BAUD_BASE],
            [("virtio_pci", ""), ("virtio_console", ""), ("xhci_pci", ""), ("uhci_hcd", ""),
             ("ftdi_sio", ""), ("cdc_acm", ""), ("dummy_hcd", ""), ("usb_f_acm", ""),
             ("g_serial", 'idVendor=0x2341 idProduct=0x0043 iProduct=\\"Arduino Uno\\"')],
            files, ["/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0",
                    "/dev/ttyGS0"])
        booted = time.monotonic()
        cls.vm = guest.Guest(
            cls.work, initramfs, kernel_path,
            [f"serial,path={cls.com1.sim.path}", f"serial,path={cls.com2.sim.path}", "null",
             "null"],
            chardevs=[f"serial,id=ftdi-xhci,path={cls.ftdi_xhci.sim.path}",
                      f"serial,id=ftdi-uhci,path={cls.ftdi_uhci.sim.path}"],
            devices=[f"qemu-xhci,id=xhci,addr={XHCI_SLOT:#x}",
                     "usb-serial,bus=xhci.0,chardev=ftdi-xhci,id=ftdi-xhci",
                     f"piix3-usb-uhci,id=uhci,addr={UHCI_SLOT:#x}",
                     "usb-serial,bus=uhci.0,chardev=ftdi-uhci,id=ftdi-uhci"],
            # Nodes ttyS4 to ttyS7 without a UART behind them, as on most PCs.
            append="8250.nr_uarts=8")
        cls.stack.callback(cls.vm.close)
        cls.vm.wait_for(r"guest: ready\n", 0, 90)
        cls.boot_s = time.monotonic() - booted
        boot_problems = re.findall(r"guest: .*", cls.vm.output)
        if boot_problems != ["guest: ready"]:
            raise AssertionError(f"the guest came up with {boot_problems}")
        cls.ftdi_xhci.device = cls.usb_node(XHCI_SLOT)
        cls.ftdi_uhci.device = cls.usb_node(UHCI_SLOT)
        # Read once at the start, before any test changes the machine.
        cls.map_code, cls.map_text = cls.vm.run("flasher -L")

    @classmethod
    def usb_node(cls, slot):
        """The ttyUSB node of the adapter on the controller in PCI slot `slot`."""
        below = f"/0000:00:{slot:02x}.0/"
        out = cls.vm.check("for t in /sys/class/tty/ttyUSB*; do "
                           "echo \"$(basename $t) $(readlink -f $t/device)\"; done")
        for line in out.splitlines():
            name, _, path = line.partition(" ")
            if below in path:
                return "/dev/" + name
        raise AssertionError(f"no ttyUSB node below {slot}:\n{out}")

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()
        took = time.monotonic() - cls.started
        lines = [f"guest ready after {cls.boot_s:.1f} s; all tests {took:.0f} s",
                 *cls.notes, "line efficiency (bytes x 10 / rate / elapsed):",
                 f"{'driver':10} {'rate':>7} {'bytes':>6} {'elapsed':>8} {'eff.':>6} "
                 f"{'run':>6}"]
        for (driver, rate), (size, elapsed, wall) in sorted(cls.efficiency.items(),
                                                             key=lambda i: (i[0][0], -i[0][1])):
            lines.append(f"{driver:10} {rate:7} {size:6} {elapsed:7.2f}s "
                         f"{size * 10 / rate / elapsed:6.1%} {wall:5.2f}s")
        print("\n".join(lines), file=sys.stderr)

    # What a run sends and how its end looks in the guest.
    def transfer_command(self, name, device, rate, image, com=2):
        """The guest's command line for one program-and-verify run of `image` on `device`
        (COM `com`, by FLASHER_COM<com> unless it is the map's COM1), output in a file; a
        rate above 115200 with -F."""
        env = "" if device == "/dev/ttyS0" else f"FLASHER_COM{com}={device} "
        com = 1 if device == "/dev/ttyS0" else com
        fast = "-F " if rate > 115200 else ""
        # -W: a target that is not there ends the run instead of holding the test up.
        flasher = (f"time env {env}flasher {fast}-B{rate} -C{com} -W20 -P{image.guest_path} "
                   f"-V{image.guest_path} </dev/null >>/tmp/{name}.out 2>&1; "
                   f"echo \"exit $?\" >>/tmp/{name}.out")
        if device != "/dev/ttyACM0":
            return f": >/tmp/{name}.out; {flasher}"
        # The board: simtarget on the gadget's side, at the rate of this run; it ends
        # with the run.
        return (f": >/tmp/{name}.out; simtarget --device /dev/ttyGS0 --baud {rate} "
                f"--flash-out /tmp/{name}.bin --exit-after-runs 1 >/tmp/{name}.sim 2>&1 & "
                f"sim=$!; wait_for_text /tmp/{name}.sim /dev/ttyGS0 20 >>/tmp/{name}.out; "
                f"{flasher}; wait_for_exit $sim 10 >>/tmp/{name}.out; "
                f"sha256sum /tmp/{name}.bin >>/tmp/{name}.out")

    def check_transfer(self, driver, name, rate, image, target, before):
        """Checks a finished run from its output file and the flash the target holds
        (`before` runs had reached it)."""
        out = self.vm.check(f"cat /tmp/{name}.out")
        self.assertIn("exit 0", out)
        self.assertIn(f"Program {image.guest_path}: ", out)
        self.assertIn(f"Verify {image.guest_path}: ", out)
        self.assertIn("CRC: o.k.", out)
        if target is None:
            digest = re.search(rf"([0-9a-f]{{64}})\s+/tmp/{name}.bin", out)
            self.assertIsNotNone(digest, out)
            self.assertEqual(digest.group(1), hashlib.sha256(image.flash).hexdigest(),
                             "the board's flash differs from the image")
        else:
            self.assertEqual(target.expect_run(self, before), image.flash,
                             "the target's flash differs from the image")
        elapsed = float(ELAPSED.search(out).group(1))
        wall = time_of(out)
        # Waking, reading the device and closing take about a second on every driver;
        # a driver whose queue count the pacing misread took 11 s here (cdc_acm).
        self.assertLess(wall - elapsed, MOST_OVERHEAD_S, out)
        self.efficiency[(driver, rate)] = (2 * image.size, elapsed, wall)

    def test_com_map_from_sysfs(self):
        # UARTs by their type (ttyS4 to ttyS7 have none), then the USB devices by their
        # place on the bus (xHCI's slot before UHCI's, PCI before the platform's
        # dummy_hcd), each with its product name; no udev in the guest.
        self.assertEqual(self.map_code, 0, self.map_text)
        self.assertEqual(self.map_text,
                         "COM1 = /dev/ttyS0 (UART)\n"
                         "COM2 = /dev/ttyS1 (UART)\n"
                         "COM3 = /dev/ttyS2 (UART)\n"
                         "COM4 = /dev/ttyS3 (UART)\n"
                         f"COM5 = {self.ftdi_xhci.device} (QEMU USB SERIAL)\n"
                         f"COM6 = {self.ftdi_uhci.device} (QEMU USB SERIAL)\n"
                         "COM7 = /dev/ttyACM0 (Arduino Uno)\n")
        # Such a node named all the same is no port (its driver fails TCGETS with EIO).
        code, out = self.vm.run("FLASHER_COM1=/dev/ttyS5 flasher -C1 -W5 </dev/null")
        self.assertEqual(code, 1, out)
        self.assertIn("Cannot open COM1 (/dev/ttyS5): no UART behind this device (flasher -L "
                      "lists the ports that are there)\n", out)

    def test_program_and_verify_on_each_driver(self):
        drivers = [("8250", "/dev/ttyS0", self.com1), ("ftdi_sio", self.ftdi_xhci.device,
                                                       self.ftdi_xhci),
                   ("cdc_acm", "/dev/ttyACM0", None)]
        short = {"8250": "8250", "ftdi_sio": "ftdi", "cdc_acm": "acm"}
        for rate in RATES:
            runs = [(driver, f"{short[driver]}-{rate}", device, target)
                    for driver, device, target in drivers]
            commands = [self.transfer_command(name, device, rate, self.images[name])
                        for _, name, device, _ in runs]
            before = {name: target.runs() for _, name, _, target in runs if target}
            if rate < 57600:
                # The slow runs at once, each on its own port (a minute of line time each).
                self.vm.check(" ".join(f"( {c} ) &" for c in commands) + " wait",
                              timeout=240)
            else:
                for command in commands:
                    self.vm.check(command, timeout=120)
            for driver, name, _, target in runs:
                with self.subTest(driver=driver, rate=rate):
                    self.check_transfer(driver, name, rate, self.images[name], target,
                                        before.get(name))

    def test_the_fast_lane_on_the_usb_drivers(self):
        # -F at 1 MBaud through ftdi_sio (the adapter's divisor) and cdc_acm (whose queue
        # count the pacing must not misread at this rate either).
        runs = [("ftdi_sio", f"ftdi-{FAST_RATE}", self.ftdi_xhci.device, self.ftdi_xhci),
                ("cdc_acm", f"acm-{FAST_RATE}", "/dev/ttyACM0", None)]
        for driver, name, device, target in runs:
            with self.subTest(driver=driver, rate=FAST_RATE):
                before = target.runs() if target else None
                self.vm.check(self.transfer_command(name, device, FAST_RATE, self.images[name]),
                              timeout=120)
                self.check_transfer(driver, name, FAST_RATE, self.images[name], target, before)

    def test_rate_the_uart_cannot_make_is_refused(self):
        # The UART's clock lowered (as setserial's baud_base does): a rate above it makes
        # the driver fall back to another, a rate in reach gets the nearest divisor.
        cases = [(38400, 115200, None), (100000, 57600, 50000), (100000, 9600, 10000)]
        try:
            for baud_base, rate, actual in cases:
                with self.subTest(baud_base=baud_base, rate=rate):
                    self.vm.check(f"set_baud_base /dev/ttyS1 {baud_base}")
                    code, out = self.vm.run(f"flasher -B{rate} -C2 -W5 </dev/null")
                    self.assertEqual(code, 1, out)
                    match = re.search(r"Cannot set COM2 \(/dev/ttyS1\) to (\d+) Baud: the "
                                      r"driver runs the line at (\d+) Baud instead\n", out)
                    self.assertIsNotNone(match, out)
                    self.assertEqual(int(match.group(1)), rate)
                    if actual is None:
                        self.assertLessEqual(int(match.group(2)), baud_base)
                    else:
                        self.assertEqual(int(match.group(2)), actual)
        finally:
            self.vm.check("set_baud_base /dev/ttyS1 115200")
        # With -F the rate above the UART's clock is kept, and the driver's fallback refused.
        code, out = self.vm.run("flasher -F -B1000000 -C2 -W5 </dev/null")
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r"Cannot set COM2 \(/dev/ttyS1\) to 1000000 Baud: the driver runs "
                              r"the line at \d+ Baud instead\n")
        # With its own clock again, the same UART runs the rate.
        before = self.com2.runs()
        code, out = self.vm.run("flasher -B57600 -C2 -W5 </dev/null")
        self.assertEqual(code, 0, out)
        self.assertIn("Connected", out)
        self.com2.expect_run(self, before)

    def test_user_outside_the_group_is_told_then_succeeds(self):
        image = self.images["group"]
        command = (f"su ada -c 'flasher -B115200 -C2 -P{image.guest_path} "
                   f"-V{image.guest_path} </dev/null'")
        code, out = self.vm.run(command)
        self.assertEqual(code, 1, out)
        self.assertIn("Cannot open COM2 (/dev/ttyS1): Permission denied (/dev/ttyS1 belongs to "
                      "group dialout: add your user to it with sudo usermod -aG dialout "
                      "$USER, then log in again)\n", out)
        before = self.com2.runs()
        try:
            # What usermod -aG dialout ada does (busybox has no addgroup here); su logs in
            # anew.
            self.vm.check("sed -i 's/^dialout:x:20:$/dialout:x:20:ada/' /etc/group && "
                          "grep -qx dialout:x:20:ada /etc/group")
            code, out = self.vm.run(command)
            self.assertEqual(code, 0, out)
            self.assertIn("CRC: o.k.", out)
            self.assertEqual(self.com2.expect_run(self, before), image.flash)
        finally:
            self.vm.check("sed -i 's/^dialout:x:20:ada$/dialout:x:20:/' /etc/group")

    def test_second_flasher_on_a_held_port_is_refused(self):
        code, out = self.vm.run(
            "flasher -C3 </dev/null >/tmp/held.out 2>&1 & first=$!; "
            "wait_for_open $first /dev/ttyS2 20 && flasher -C3 -W5 </dev/null; "
            "echo \"second $?\"; kill $first; wait $first; echo \"first $?\"; "
            "cat /tmp/held.out")
        self.assertEqual(code, 0, out)
        self.assertIn("Cannot open COM3 (/dev/ttyS2): port is in use by another program\n"
                      "second 1\n", out)
        # The first, waking all the while, is ended by SIGTERM as by Ctrl-C.
        self.assertIn("first 2\n", out)
        self.assertIn("COM 3 at 115200 Baud:", out)
        self.assertIn("\nAborted\n", out)

    def test_key_and_ctrl_c_on_the_console_abort(self):
        # A key while waking (COM4 has nothing behind it): the flasher takes it from the
        # guest's console, as from a user's terminal. -W bounds the run should the key
        # not reach it, so that it never holds the guest's console for the next test.
        start = self.vm.mark()
        number = self.vm.start("flasher -C4 -W30")
        self.vm.wait_for(r"COM 4 at 115200 Baud:  \x08/", start, 20)
        self.vm.send("x")
        code, out = self.vm.result(number, start, 10)
        self.assertEqual(code, 2, out)
        self.assertTrue(out.endswith("\nAborted\n"), repr(out))
        # Ctrl-C in the program pass: SIGINT from the console's line discipline, and the
        # bootloader still gets the leave sequence (its run ends).
        image = self.images["ctrl-c"]
        before = self.com1.runs()
        start = self.vm.mark()
        number = self.vm.start(f"flasher -B9600 -C1 -P{image.guest_path}")
        self.vm.wait_for(r"Program \S+: 00000 - 00000\x08{5}00100", start, 30)
        self.vm.send("\x03")
        code, out = self.vm.result(number, start, 10)
        self.assertEqual(code, 2, out)
        self.assertTrue(out.endswith("\nAborted\n"), repr(out))
        self.com1.expect_run(self, before)

    def test_ftdi_on_uhci_then_unplugged(self):
        name = "uhci"
        before = self.ftdi_uhci.runs()
        self.vm.check(self.transfer_command(name, self.ftdi_uhci.device, 115200,
                                            self.images[name]), timeout=120)
        self.check_transfer("ftdi_sio/uhci", name, 115200, self.images[name], self.ftdi_uhci,
                            before)
        # Pulled out in the program pass at 9600 Baud.
        image = self.images["unplug"]
        start = self.vm.mark()
        number = self.vm.start(f"FLASHER_COM2={self.ftdi_uhci.device} flasher -B9600 -C2 "
                               f"-P{image.guest_path} </dev/null")
        self.vm.wait_for(r"Program \S+: 00000 - 00000\x08{5}00100", start, 30)
        self.vm.qmp("device_del", id="ftdi-uhci")
        unplugged = time.monotonic()
        device = re.escape(self.ftdi_uhci.device)
        lost = self.vm.wait_for(rf"\nLost COM2 \({device}\): [^\n]*\(adapter unplugged\?\)\n",
                                start, 10)
        noticed = time.monotonic() - unplugged
        self.assertLess(noticed, 3)
        self.notes.append(f"unplugged: {lost.group(0).strip()!r} after {noticed:.2f} s")
        code, out = self.vm.result(number, start, 10)
        self.assertEqual(code, 1, out)


if __name__ == "__main__":
    unittest.main()
