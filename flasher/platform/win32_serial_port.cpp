#include "flasher/platform/win32_serial_port.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/win32_error_text.h"
#include "flasher/platform/line_pacer.h"
#include "flasher/platform/serial_port_texts.h"
#include "flasher/platform/win32_stop.h"

namespace flasher {
namespace {

// The longest a read waits in the driver before the port looks at stop requests again.
constexpr Micros kReadSlice = std::chrono::milliseconds(20);
// The least a write may take in the driver before it counts as timed out.
constexpr DWORD kWriteTimeoutMs = 200;
// Flow-control characters and limits: unused (no flow control), but a driver refuses a
// line whose XON equals its XOFF, or whose limits do not fit its buffer.
constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
// While the driver's buffer is full, the port looks again after this long.
constexpr Micros kRoomPoll = std::chrono::milliseconds(1);
// The driver's buffers: larger than anything the flasher has in flight.
constexpr DWORD kDriverBuffer = 4096;

const char* const kDeviceManagerHint =
    "look up the adapter's COM number in the Device Manager, under Ports (COM & LPT)";

DWORD millis_ceil(Micros span) {
  return static_cast<DWORD>(std::max<std::int64_t>(0, (span.count() + 999) / 1000));
}

// A write that the driver ended at its timeout, with part of the bytes taken: drivers
// report it with either code.
bool ended_by_timeout(DWORD error) {
  return error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT;
}

}  // namespace

DCB line_settings(std::uint32_t baud) {
  DCB line{};
  line.DCBlength = sizeof line;
  line.BaudRate = baud;
  line.fBinary = TRUE;
  line.fParity = FALSE;
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDtrControl = DTR_CONTROL_DISABLE;
  line.fDsrSensitivity = FALSE;
  line.fTXContinueOnXoff = TRUE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fErrorChar = FALSE;
  line.fNull = FALSE;
  line.fRtsControl = RTS_CONTROL_DISABLE;
  line.fAbortOnError = FALSE;
  line.XonLim = static_cast<WORD>(kDriverBuffer / 2);
  line.XoffLim = static_cast<WORD>(kDriverBuffer / 8);
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  line.XonChar = kXon;
  line.XoffChar = kXoff;
  line.ErrorChar = 0;
  line.EofChar = 0;
  line.EvtChar = 0;
  return line;
}

DWORD write_timeout_ms(std::uint32_t baud) {
  LinePacer pacer;
  pacer.set_baud(baud);
  // What may be ahead of the line when a batch is handed over, and the batch itself.
  const std::uint64_t bytes = pacer.ahead_bytes() + pacer.batch_bytes();
  const std::uint64_t line_ms = (bytes * pacer.byte_ns() + 999'999) / 1'000'000;
  return static_cast<DWORD>(std::min<std::uint64_t>(kWriteTimeoutMs + line_ms, MAXDWORD - 1));
}

std::string open_failure(DWORD error, const ComEntry& port, const std::string& present) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return kPortInUse;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: {
      // The port the device stands for, as the Device Manager names it.
      const std::string name = port.device.starts_with(kWindowsDevicePrefix)
                                   ? port.device.substr(kWindowsDevicePrefix.size())
                                   : port.device;
      std::string text = common::system_text(error) + " (there is no " + name +
                         " on this computer: plug the adapter in and look up its COM number in "
                         "the Device Manager, under Ports (COM & LPT))";
      return present.empty() ? text : text + ". " + present;
    }
    default:
      return common::system_text(error) +
             " (look at the adapter in the Device Manager, under Ports "
             "(COM & LPT))";
  }
}

std::unique_ptr<Win32SerialPort> Win32SerialPort::open(const ComEntry& port,
                                                       const std::string& present, Clock& clock,
                                                       StopToken& stop) {
  const std::string com = com_name(port.number);
  // No sharing: Windows refuses a second open of the port while this one lives.
  common::UniqueHandle handle(::CreateFileA(port.device.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    throw cannot_open(com, port.device, open_failure(error, port, present));
  }
  DCB line{};
  line.DCBlength = sizeof line;
  if (!::GetCommState(handle.get(), &line)) {
    throw cannot_open(com, port.device,
                      "not a serial port (" + common::system_text(::GetLastError()) + "; " +
                          kDeviceManagerHint + ")");
  }
  ::SetupComm(handle.get(), kDriverBuffer, kDriverBuffer);
  return std::unique_ptr<Win32SerialPort>(
      new Win32SerialPort(com, port.device, std::move(handle), clock, stop));
}

Win32SerialPort::Win32SerialPort(std::string com_name, std::string device,
                                 common::UniqueHandle handle, Clock& clock, StopToken& stop)
    : com_name_(std::move(com_name)),
      device_(std::move(device)),
      handle_(std::move(handle)),
      clock_(clock),
      stop_(stop),
      output_(clock, *this),
      write_timeout_ms_(write_timeout_ms(0)) {}

// Gives pending output a short while to leave; what is still there then is dropped.
Win32SerialPort::~Win32SerialPort() {
  try {
    if (output_.finish(clock_.now() + kCloseWait)) return;
  } catch (...) {
    // A stop request or a lost port: nothing more will go out.
  }
  discard_output();
}

PortError Win32SerialPort::lost(const std::string& reason) const {
  return lost_port(com_name_, device_, reason);
}

void Win32SerialPort::configure(std::uint32_t baud) {
  set_line(baud);
  lower_modem_lines();
  if (!::PurgeComm(handle_.get(), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR)) {
    throw lost(common::system_text(::GetLastError()));
  }
  received_pos_ = received_count_ = 0;
  output_.set_baud(baud);
}

// 8N1 without any flow control or character handling at `baud`, read back: a driver
// that runs the line at another rate is refused rather than talked through.
void Win32SerialPort::set_line(std::uint32_t baud) {
  // Every field from this program, none left as the driver had it: some drivers report
  // zeros where SetCommState wants valid values.
  DCB line = line_settings(baud);
  if (!::SetCommState(handle_.get(), &line))
    throw cannot_set(com_name_, device_, baud, common::system_text(::GetLastError()));
  DCB actual{};
  actual.DCBlength = sizeof actual;
  if (!::GetCommState(handle_.get(), &actual))
    throw cannot_set(com_name_, device_, baud, common::system_text(::GetLastError()));
  if (!within_rate_tolerance(actual.BaudRate, baud)) {
    throw cannot_set(com_name_, device_, baud, other_rate(actual.BaudRate));
  }
  write_timeout_ms_ = write_timeout_ms(baud);
  if (!apply_timeouts(0, write_timeout_ms_))
    throw cannot_set(com_name_, device_, baud, common::system_text(::GetLastError()));
}

// A driver without modem lines (or Wine on a pseudo-terminal) refuses these: not an
// error, the DCB asked for both off already.
void Win32SerialPort::lower_modem_lines() {
  ::EscapeCommFunction(handle_.get(), CLRDTR);
  ::EscapeCommFunction(handle_.get(), CLRRTS);
}

void Win32SerialPort::write(std::span<const std::uint8_t> bytes) {
  output_.write(bytes);
}

void Win32SerialPort::drain_output() {
  output_.drain();
}

void Win32SerialPort::discard_input() {
  received_pos_ = received_count_ = 0;
  if (!::PurgeComm(handle_.get(), PURGE_RXABORT | PURGE_RXCLEAR)) {
    throw lost(common::system_text(::GetLastError()));
  }
}

std::optional<std::uint8_t> Win32SerialPort::read_byte(Micros deadline) {
  for (;;) {
    output_.pump();
    if (received_pos_ < received_count_) return received_[received_pos_++];
    stop_.check();
    // Pending output keeps going out while the wait lasts; a stop is seen every slice.
    const Micros now = clock_.now();
    const Micros until = std::min({deadline, output_.next_due(), now + kReadSlice});
    fill_receive_buffer(until > now ? millis_ceil(until - now) : 0);
    if (received_pos_ == received_count_ && clock_.now() >= deadline) {
      stop_.check();
      return std::nullopt;
    }
  }
}

// ReadIntervalTimeout MAXDWORD with a zero total is a look at what is there; with both
// multiplier and constant set, a read that finds nothing waits for the first byte up
// to the constant. One byte is asked for then (what every driver, and Wine, returns at
// once), and the rest taken with a look.
void Win32SerialPort::fill_receive_buffer(DWORD wait_ms) {
  received_pos_ = received_count_ = 0;
  DWORD count = 0;
  if (wait_ms > 0) {
    set_read_timeouts(wait_ms);
    if (!::ReadFile(handle_.get(), received_.data(), 1, &count, nullptr)) {
      throw lost(common::system_text(::GetLastError()));
    }
    if (count == 0) return;
  }
  set_read_timeouts(0);
  DWORD more = 0;
  if (!::ReadFile(handle_.get(), received_.data() + count, static_cast<DWORD>(kReadChunk) - count,
                  &more, nullptr)) {
    throw lost(common::system_text(::GetLastError()));
  }
  received_count_ = count + more;
}

void Win32SerialPort::set_read_timeouts(DWORD wait_ms) {
  set_timeouts(wait_ms, write_timeout_set_ms_);
}

void Win32SerialPort::set_timeouts(DWORD read_wait_ms, DWORD write_ms) {
  if (read_timeout_ms_ == read_wait_ms && write_timeout_set_ms_ == write_ms) return;
  if (!apply_timeouts(read_wait_ms, write_ms)) throw lost(common::system_text(::GetLastError()));
}

bool Win32SerialPort::apply_timeouts(DWORD read_wait_ms, DWORD write_ms) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = read_wait_ms > 0 ? MAXDWORD : 0;
  timeouts.ReadTotalTimeoutConstant = read_wait_ms;
  timeouts.WriteTotalTimeoutConstant = write_ms;
  if (!::SetCommTimeouts(handle_.get(), &timeouts)) return false;
  read_timeout_ms_ = read_wait_ms;
  write_timeout_set_ms_ = write_ms;
  return true;
}

void Win32SerialPort::limit_output(Micros limit) {
  output_.set_limit(limit);
}

std::size_t Win32SerialPort::try_write(std::span<const std::uint8_t> bytes) {
  // A write in the driver waits for the line (a USB adapter's, say): near an output
  // limit it ends there, with what the line took.
  DWORD timeout = write_timeout_ms_;
  if (output_.limit() != Micros::max()) {
    const Micros now = clock_.now();
    timeout = std::min(timeout, std::max<DWORD>(1, millis_ceil(output_.limit() - now)));
  }
  set_timeouts(read_timeout_ms_.value_or(0), timeout);
  DWORD written = 0;
  if (!::WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr)) {
    const DWORD error = ::GetLastError();
    if (!ended_by_timeout(error)) throw lost(common::system_text(error));
  }
  return written;
}

std::optional<std::size_t> Win32SerialPort::output_queue() {
  DWORD errors = 0;
  COMSTAT status{};
  if (!::ClearCommError(handle_.get(), &errors, &status)) return std::nullopt;
  return status.cbOutQue;
}

void Win32SerialPort::discard_output() {
  ::PurgeComm(handle_.get(), PURGE_TXABORT | PURGE_TXCLEAR);
}

bool Win32SerialPort::wait(Micros until, bool for_room) {
  const Micros now = clock_.now();
  Micros span = until > now ? until - now : Micros::zero();
  if (for_room) span = std::min(span, kRoomPoll);
  if (wait_handles(nullptr, 0, span, stop_) == WaitResult::Stopped) stop_.check();
  return for_room;
}

}  // namespace flasher
