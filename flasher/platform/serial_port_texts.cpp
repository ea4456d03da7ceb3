/*
 * Builds the port errors around one label, so that each names port and device alike, and judges in
 * whole numbers whether a rate is close enough. The errors are returned, not thrown.
 */
#include "flasher/platform/serial_port_texts.h"

namespace flasher {
namespace {

constexpr std::uint32_t kRateTolerancePercent = 2;

}  // namespace

std::string port_label(const std::string& com_name, const std::string& device) {
  return com_name + " (" + device + ")";
}

PortError cannot_open(const std::string& com_name, const std::string& device,
                      const std::string& reason) {
  return PortError("Cannot open " + port_label(com_name, device) + ": " + reason);
}

PortError cannot_set(const std::string& com_name, const std::string& device, std::uint32_t baud,
                     const std::string& reason) {
  return PortError("Cannot set " + port_label(com_name, device) + " to " + std::to_string(baud) +
                   " Baud: " + reason);
}

PortError lost_port(const std::string& com_name, const std::string& device,
                    const std::string& reason) {
  return PortError("Lost " + port_label(com_name, device) + ": " + reason);
}

std::string other_rate(std::uint32_t actual) {
  return "the driver runs the line at " + std::to_string(actual) + " Baud instead";
}

bool within_rate_tolerance(std::uint32_t actual, std::uint32_t wanted) {
  // The smaller is taken from the larger, as an unsigned difference would wrap below zero.
  const std::uint64_t difference = actual > wanted ? actual - wanted : wanted - actual;
  // Multiplied out in 64 bits, so nothing is rounded or overflows: for 115200 wanted, a difference
  // of 2304 passes and 2305 does not.
  return difference * 100 <= std::uint64_t{wanted} * kRateTolerancePercent;
}

}  // namespace flasher
