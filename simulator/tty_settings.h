// Terminal settings the pty tool needs beyond what termios offers: the exact line rate
// of a terminal (a pty master reports its slave's), and raw 8N1 at any rate.
// One implementation per OS (linux_tty_settings.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace simulator {

// The output rate set on the terminal behind `fd`, in baud; nullopt when it cannot be read.
std::optional<std::uint32_t> read_line_rate(int fd);

// Raw 8N1 without flow control; the rate is set too when `baud` is given.
// False when the terminal refuses.
bool set_raw_line(int fd, std::optional<std::uint32_t> baud);

}  // namespace simulator
