// The simulated bootloader: the target's side of the serial protocol as a pure state
// machine. It hears one byte at a time and says what it answers, and after how long;
// it does no I/O and keeps no time of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flasher/platform/clock.h"

namespace simulator {

// Misbehaviour on purpose, to see how the flasher copes.
struct Faults {
  // Program block k (0-based, counted in every program pass) is not written and
  // answered with ANS_FAIL instead of ANS_CONTINUE; the pass then ends with ANS_FAIL.
  std::optional<std::uint32_t> fail_block;
  // Program block k is written but not answered.
  std::optional<std::uint32_t> silent_block;
  // This byte answers ESCAPE CMD_END of every program or verify pass.
  std::optional<std::uint8_t> final_answer;
  // This value query (a CMD_ code) is refused with ANS_FAIL.
  std::optional<std::uint8_t> refuse_query;
};

struct Options {
  std::string init_string = "Kwiz";
  std::uint16_t version = 0x0102;      // major, minor
  std::uint32_t signature = 0x5A4D32;  // 24 bits
  std::uint32_t buffer_size = 256;     // bytes per program block; 0 means 65536
  std::uint32_t flash_size = 0x20000;
  bool crc_check = true;
  bool verify = true;
  bool one_wire = false;               // every byte heard is heard back by the host
  flasher::Micros page_write_time{0};  // before a written block is answered
  // Extra time before answering a command (a CMD_ code: its value answer, the sync's
  // answer, the verify refusal, the CRC check's answers), to show the host's limits.
  std::map<std::uint8_t, flasher::Micros> answer_delay;
  Faults faults;
};

struct Reply {
  std::uint8_t byte;
  flasher::Micros delay;  // after hearing the byte that caused it
  bool echo = false;      // the heard byte itself, back on a one-wire line
};

struct Stats {
  // Bytes heard after ANS_CONNECT and before the ESCAPE CMD_SYNC that follows it
  // (for the latest connection).
  std::uint64_t connect_to_sync_bytes = 0;
  std::uint32_t crc_passed = 0;
  std::uint32_t crc_failed = 0;
  std::uint32_t blocks_written = 0;     // the partial block at CMD_END included
  std::uint64_t verify_mismatches = 0;  // bytes
  std::uint64_t bytes_heard = 0;
};

class Bootloader {
 public:
  explicit Bootloader(Options options = {});

  // Hears one byte; appends the answers it causes to `out`.
  void hear(std::uint8_t byte, std::vector<Reply>& out);

  // Replaces the start of the flash with `image` (the rest keeps its content).
  // False, with nothing changed, when the image is larger than the flash.
  bool load_flash(std::span<const std::uint8_t> image);

  const std::vector<std::uint8_t>& flash() const { return flash_; }
  bool connected() const { return state_ != State::WaitInit; }
  // How many times CMD_START ended a run.
  std::uint32_t runs_finished() const { return runs_finished_; }
  const Stats& stats() const { return stats_; }
  const Options& options() const { return options_; }

 private:
  enum class State { WaitInit, Command, Escape, CrcLow, CrcHigh, Stream, StreamEscape };

  // A program or verify pass: the data stream from address 0 up to ESCAPE CMD_END.
  struct Stream {
    bool program = false;
    std::uint32_t address = 0;
    std::uint32_t block_fill = 0;
    std::uint32_t block_index = 0;
    bool failed = false;
  };

  bool completes_init(std::uint8_t byte);
  void wait_for_init(std::uint8_t byte, std::vector<Reply>& out);
  void between_commands(std::uint8_t byte, std::vector<Reply>& out);
  void command(std::uint8_t code, std::vector<Reply>& out);
  void value_answer(std::uint8_t code, std::vector<Reply>& out) const;
  flasher::Micros delay_for(std::uint8_t code) const;
  void check_crc_byte(std::uint8_t byte, std::vector<Reply>& out);
  void start_stream(bool program);
  void stream_escape(std::uint8_t byte, std::vector<Reply>& out);
  void stream_data(std::uint8_t byte, std::vector<Reply>& out);
  void end_of_block(std::vector<Reply>& out);
  void write_block();
  void end_stream(std::vector<Reply>& out);
  void finish_run();
  std::uint32_t block_size() const;

  Options options_;
  std::vector<std::uint8_t> flash_;
  State state_ = State::WaitInit;
  // The last bytes heard while waiting or between commands, as long as the init string.
  std::string recent_;
  std::uint16_t crc_ = 0;
  bool counting_to_sync_ = false;
  Stream stream_;
  std::vector<std::uint8_t> block_;  // the program block being received
  std::uint32_t runs_finished_ = 0;
  Stats stats_;
};

}  // namespace simulator
