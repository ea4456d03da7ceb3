"""The AVR bootloader built by firmware/ in a chip simulated by simchip, and the real
flasher talking to it over the chip's pseudo-terminal. Used by the firmware and Arduino
tests and by bench/firmware_bench.py."""
import codecs
import fcntl
import os
import select
import signal
import struct
import tempfile
import termios
import time
import tty

from .flasher_process import connected_line, start_flasher
from .processes import wait_until
from .pty_tools import PtyTool


def built_chips(directory):
    """The chips a firmware build made (the chips.txt it writes), in its order; none when
    there is no such build."""
    path = os.path.join(directory, "chips.txt")
    if not os.path.isfile(path):
        return ()
    with open(path) as f:
        return tuple(line.strip() for line in f if line.strip())


class Firmware:
    """One chip's build: its layout (firmware-<mcu>.txt) and its files."""

    def __init__(self, directory, mcu):
        self.mcu = mcu
        self.directory = directory
        with open(os.path.join(directory, f"firmware-{mcu}.txt")) as f:
            self.layout = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.app_size = int(self.layout["boot_start"])
        self.flash_size = int(self.layout["flash_bytes"])
        self.block = int(self.layout["block_bytes"])
        self.page = int(self.layout["page_bytes"])
        self.nrww_start = int(self.layout["nrww_start"])
        self.frequency = int(self.layout["f_cpu"])
        self.led = self.layout["led"]
        self.baud = int(self.layout["baud"])
        # The init string as the build took it, in C string syntax.
        self.init = self.layout["init"]
        self.bootloader = self.path(f"bootloader-{mcu}.elf")
        self.blink = self.path(f"blink-{mcu}.hex")

    def path(self, name):
        return os.path.join(self.directory, name)

    def boot_section(self):
        """The boot section as the bootloader's build leaves it: its code, then 0xFF."""
        with open(self.path(f"bootloader-{self.mcu}.bin"), "rb") as f:
            code = f.read()
        return code + b"\xff" * (self.flash_size - self.app_size - len(code))

    def device_lines(self):
        signature, name = self.layout["signature"], self.layout["name"]
        major, minor = int(self.layout["version"][:2], 16), int(self.layout["version"][2:], 16)
        return (f"Bootloader V{major:X}.{minor:X}\nTarget: {signature} {name}\n"
                f"Buffer: {self.block} Byte\nSize available: {self.app_size} Byte\n")

    def flasher_switches(self):
        r"""The flasher's baud rate and init string for this build (\ooo escapes mean the
        same to both); -F for a rate above 115200."""
        return [f"-B{self.baud}", f"-I{self.init}"] + (["-F"] if self.baud > 115200 else [])

    def init_bytes(self):
        return codecs.escape_decode(self.init.encode("latin-1"))[0]

    def connected_line(self):
        """The connection line on a pipe."""
        return connected_line(1, self.baud)

    def simchip_options(self, boot=None):
        """simchip's chip options, with our bootloader unless `boot` names another."""
        return ["--mcu", self.mcu, "--frequency", str(self.frequency),
                "--boot", boot or self.bootloader, "--nrww-start", str(self.nrww_start)]


class Chip(PtyTool):
    """simchip as a child process with the bootloader loaded: a new pseudo-terminal, and
    its counters, flash content and events in files of a folder of its own (or of
    `work`)."""

    def __init__(self, simchip, firmware, *options, boot=None, work=None):
        self.firmware = firmware
        self.events_file = tempfile.NamedTemporaryFile(prefix="simchip-events-", dir=work)
        super().__init__([simchip, *firmware.simchip_options(boot), "--events",
                          self.events_file.name, *options], work)

    def close(self):
        super().close()
        self.events_file.close()

    def events(self):
        """The chip's events so far: (seconds of chip time, "reset" or "application")."""
        with open(self.events_file.name) as f:
            return [(float(line.split()[0]), line.split()[1]) for line in f
                    if line.endswith("\n")]

    def wait_for_event(self, what, timeout=10):
        """Waits until the chip reports `what` ("application": first entered)."""
        wait_until(f"the chip's {what}", lambda: any(e == what for _, e in self.events()),
                   timeout=timeout)

    def reset(self):
        """A reset by the chip's RESET pin."""
        self.proc.send_signal(signal.SIGUSR1)

    def stats_now(self):
        """The counters as the run stands (simchip writes them at SIGUSR2)."""
        if os.path.exists(self.stats_path):
            os.unlink(self.stats_path)
        self.proc.send_signal(signal.SIGUSR2)
        wait_until("simchip's counters", lambda: os.path.exists(self.stats_path)
                   or self.ended_early(), timeout=10)
        return self.stats()

    def ended_early(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"simchip ended with {self.proc.returncode}: "
                                 f"{self.error_text()}")
        return False

    def wait_for_chip_time(self, seconds):
        """Waits until the chip has run `seconds` of its own time (which may lag behind
        the wall clock on a busy machine); the counters then."""
        return wait_until(f"the chip's time to reach {seconds} s",
                          lambda: (s := self.stats_now()) and
                          float(s["sim_seconds"]) >= seconds and s, timeout=60, step=0.1)

    def flasher(self, path, *args):
        """Starts the flasher at `path` on this chip's line, at the build's baud rate and
        with its init string."""
        return start_flasher(path, "-C1", *self.firmware.flasher_switches(), *args, com=1,
                             device=self.path)

    def link(self):
        """A raw link to the chip (a context manager), at the build's baud rate."""
        return Link(self.path, self.firmware.init_bytes(), self.firmware.baud)


class Link:
    """The host's end of the chip's line, raw, for talking to the bootloader byte by byte
    (simchip sends its bytes at the rate set here)."""

    def __init__(self, path, init=b"Kwiz", baud=115200):
        self.init = init
        self.crc = 0  # the link CRC over the bytes sent since the last CRC check
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        set_rate(self.fd, baud)
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)

    def send(self, data):
        self.crc = crc16(bytes(data), self.crc)
        view = memoryview(bytes(data))
        while view:
            view = view[os.write(self.fd, view):]

    def read(self, count, timeout=1.0):
        """Up to `count` bytes, as many as come within `timeout` seconds."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            data += os.read(self.fd, count - len(data))
        return data

    def wake(self, timeout=5.0):
        """Sends the init string and 0xFF until ANS_CONNECT; what came before it."""
        heard = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for byte in self.init + b"\xff":
                self.send([byte])
                heard += self.read(1, 0.002)
                if heard.endswith(b"\xa6"):
                    # A chip that runs behind may answer a repetition sent meanwhile too:
                    # those late ANS_CONNECTs are not the answer to what is sent next.
                    while self.read(1, 0.1) == b"\xa6":
                        pass
                    return heard
        raise AssertionError(f"no ANS_CONNECT; heard {heard!r}")

    def check_crc(self, wrong=False):
        """The CRC check exchange (with a wrong CRC if asked); the bootloader's answer."""
        # The waits are generous: a chip simulated on a busy machine runs behind the clock,
        # and the answer after a program stream waits for page 0's write.
        self.send([0xA5, 0x06])
        if self.read(1, timeout=5.0) != b"\xa9":
            raise AssertionError("no ANS_CONTINUE to the CRC check")
        crc = self.crc ^ (1 if wrong else 0)
        self.send([crc & 0xFF, crc >> 8])
        self.crc = 0
        return self.read(1, timeout=5.0)

    def command(self, code, answer_bytes=0, timeout=1.0):
        """ESCAPE and `code`; the answer bytes that come within `timeout`."""
        self.send([0xA5, code])
        return self.read(answer_bytes, timeout) if answer_bytes else b""


def set_rate(fd, baud):
    """The terminal's rate: a B constant where termios has one, else exactly, through
    Linux's termios2 (BOTHER), as the flasher sets it."""
    constant = getattr(termios, f"B{baud}", None)
    if constant is not None:
        attributes = termios.tcgetattr(fd)
        attributes[4] = attributes[5] = constant
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
        return
    tcgets2, tcsets2, bother, cbaud, ibshift = 0x802C542A, 0x402C542B, 0o010000, 0o010017, 16
    line = bytearray(44)  # struct termios2: four flags, c_line, c_cc[19], two speeds
    fcntl.ioctl(fd, tcgets2, line)
    cflag = struct.unpack_from("I", line, 8)[0]
    cflag = (cflag & ~(cbaud | cbaud << ibshift)) | bother | bother << ibshift
    struct.pack_into("I", line, 8, cflag)
    struct.pack_into("2I", line, 36, baud, baud)
    fcntl.ioctl(fd, tcsets2, line)


def escaped(data):
    """Image bytes as a stream carries them: XOFF and ESCAPE as ESCAPE, byte ^ 0x80."""
    out = bytearray()
    for byte in data:
        if byte in (0x13, 0xA5):
            out += bytes([0xA5, byte ^ 0x80])
        else:
            out.append(byte)
    return bytes(out)


def crc16(data, crc=0):
    """The link CRC: CRC-16 with the reflected polynomial 0xA001."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc
