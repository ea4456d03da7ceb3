// The rate a host program set on its end of a pseudo-terminal.
#pragma once

#include <cstdint>

namespace simchip {

// The output rate (Baud) of the terminal whose master side is `master_fd`, as its slave's
// user set it; 0 when it cannot be read.
std::uint32_t host_line_rate(int master_fd);

}  // namespace simchip
