// The COM ports: the I/O bases of COM1 to COM4, which the connection chooses from and the
// link opens by, and the built-in target's base, at which no COM port lies.
#pragma once

#include <cstdint>

namespace flasher {

// The I/O bases of COM1 to COM4.
inline constexpr std::uint16_t kComTable[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The base the -D switch leaves the link at: no COM port lies there, so the link opens
// the built-in simulated target instead.
inline constexpr std::uint16_t kBuiltinTargetBase = 0;

// The port the opener is asked for: COM n for the table's n-th base, kBuiltinTarget for
// kBuiltinTargetBase. Throws PortError for any other base.
int com_number(std::uint16_t port_base);

}  // namespace flasher
