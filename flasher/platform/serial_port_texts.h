// What the serial ports of every OS say and accept alike: how a port is named in a
// message, the errors for a port that cannot be opened, set up or kept, and the rate
// difference a line survives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "flasher/platform/clock.h"
#include "flasher/platform/serial_port.h"

namespace flasher {

// How long closing a port waits for pending output to leave the line.
inline constexpr Micros kCloseWait = std::chrono::seconds(2);

// The reason given for a port that another program holds.
inline constexpr const char* kPortInUse = "port is in use by another program";

// "COM2 (/dev/ttyUSB0)": the port and the device that stands for it.
std::string port_label(const std::string& com_name, const std::string& device);

// "Cannot open <label>: <reason>"
PortError cannot_open(const std::string& com_name, const std::string& device,
                      const std::string& reason);
// "Cannot set <label> to <baud> Baud: <reason>"
PortError cannot_set(const std::string& com_name, const std::string& device, std::uint32_t baud,
                     const std::string& reason);
// "Lost <label>: <reason>"
PortError lost_port(const std::string& com_name, const std::string& device,
                    const std::string& reason);
// The reason for a driver that runs the line at another rate than asked for.
std::string other_rate(std::uint32_t actual);

// Whether a line at `actual` Baud still talks to one at `wanted`: a UART frame survives
// about 2 % between the two ends.
bool within_rate_tolerance(std::uint32_t actual, std::uint32_t wanted);

}  // namespace flasher
