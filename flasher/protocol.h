// The bootloader's byte codes and the flasher's timeouts, in ticks.
#pragma once

#include <cstdint>

namespace flasher {

inline constexpr std::uint8_t ESCAPE = 0xA5;
inline constexpr std::uint8_t XOFF = 0x13;

// Command codes, sent after ESCAPE.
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

// Answer codes.
inline constexpr std::uint8_t ANS_CONNECT = 0xA6;
inline constexpr std::uint8_t ANS_BADCOMMAND = 0xA7;
inline constexpr std::uint8_t ANS_ANSWER = 0xA8;
inline constexpr std::uint8_t ANS_CONTINUE = 0xA9;
inline constexpr std::uint8_t ANS_SUCCESS = 0xAA;
inline constexpr std::uint8_t ANS_FAIL = 0xAB;

// Inside a data stream, XOFF and ESCAPE travel as ESCAPE followed by the byte with bit 7 flipped.
inline constexpr std::uint8_t escaped_form(std::uint8_t byte) {
  return static_cast<std::uint8_t>(byte + 0x80);
}
inline constexpr bool needs_escape(std::uint8_t byte) {
  return byte == XOFF || byte == ESCAPE;
}

// Timeouts, in ticks of 1/18.2 s.
inline constexpr std::int16_t kLook = 0;
inline constexpr std::int16_t kAnswerTicks = 5;
inline constexpr std::int16_t kBlockTicks = 72;
// The most line time the leave sequence gets, with what was sent before it and is still
// on its way, in milliseconds: whole from 300 Baud up, cut short below.
inline constexpr std::int32_t kLeaveLimitMs = 500;

// The link CRC: CRC-16/ARC (reflected 0xA001, initial 0, no final XOR), one byte at a time.
inline constexpr std::uint16_t crc16_update(std::uint16_t crc, std::uint8_t byte) {
  crc ^= byte;
  for (int i = 0; i < 8; ++i) {
    crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                    : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

}  // namespace flasher
