// The bootloader's side of the serial protocol: the byte values it hears and answers
// with, and its CRC. Written down here on their own, from the protocol's description,
// so that a wrong value on either end shows up as a failing exchange.
#pragma once

#include <cstdint>

namespace simulator {

inline constexpr std::uint8_t ESCAPE = 0xA5;
inline constexpr std::uint8_t XOFF = 0x13;
// Inside a data stream, ESCAPE followed by one of these stands for XOFF or ESCAPE.
inline constexpr std::uint8_t ESCAPED_XOFF = 0x93;
inline constexpr std::uint8_t ESCAPED_ESCAPE = 0x25;

// Commands: the byte after ESCAPE.
inline constexpr std::uint8_t CMD_VERSION = 0x00;
inline constexpr std::uint8_t CMD_BUFFSIZE = 0x01;
inline constexpr std::uint8_t CMD_SIGNATURE = 0x02;
inline constexpr std::uint8_t CMD_FLASHSIZE = 0x03;
inline constexpr std::uint8_t CMD_PROGRAM = 0x04;
inline constexpr std::uint8_t CMD_START = 0x05;
inline constexpr std::uint8_t CMD_CHECKCRC = 0x06;
inline constexpr std::uint8_t CMD_VERIFY = 0x07;
inline constexpr std::uint8_t CMD_END = 0x80;
inline constexpr std::uint8_t CMD_SYNC = 0xA5;

// Answers.
inline constexpr std::uint8_t ANS_CONNECT = 0xA6;
inline constexpr std::uint8_t ANS_BADCOMMAND = 0xA7;
inline constexpr std::uint8_t ANS_ANSWER = 0xA8;
inline constexpr std::uint8_t ANS_CONTINUE = 0xA9;
inline constexpr std::uint8_t ANS_SUCCESS = 0xAA;
inline constexpr std::uint8_t ANS_FAIL = 0xAB;

// CRC-16 with the reflected polynomial 0xA001, starting at 0, over every byte heard.
inline constexpr std::uint16_t crc_step(std::uint16_t crc, std::uint8_t byte) {
  crc = static_cast<std::uint16_t>(crc ^ byte);
  for (int bit = 0; bit < 8; ++bit) {
    const bool low = (crc & 1) != 0;
    crc = static_cast<std::uint16_t>(crc >> 1);
    if (low) crc = static_cast<std::uint16_t>(crc ^ 0xA001);
  }
  return crc;
}

}  // namespace simulator
