/*
 * Plays the device end of a serial flashing protocol in memory, one host byte at a time. hear()
 * takes each byte, echoes and counts it, then passes it to the handler for the current state;
 * answers are appended to the caller's list with the delay to send them after. The init string
 * leads from waiting to commands, and a program or verify command opens a stream that lasts until
 * CMD_END. Stream bytes are written to or compared with the flash image in blocks, and CMD_START
 * goes back to waiting for the init string.
 */
#include "simulator/bootloader.h"

#include <algorithm>

#include "simulator/wire.h"

namespace simulator {

using flasher::Micros;

// flash_ is sized from options_, since the parameter has been moved from by then; options_ must
// therefore be declared first in the class. Flash starts with every byte 0xFF.
Bootloader::Bootloader(Options options)
    : options_(std::move(options)), flash_(options_.flash_size, 0xFF) {}

// An image larger than the flash is refused with nothing copied; a shorter one leaves the rest as
// it was.
bool Bootloader::load_flash(std::span<const std::uint8_t> image) {
  if (image.size() > flash_.size()) return false;
  std::copy(image.begin(), image.end(), flash_.begin());
  return true;
}

// A buffer size of 0 stands for 64 KiB, one more than 16 bits can hold.
std::uint32_t Bootloader::block_size() const {
  return options_.buffer_size == 0 ? 0x10000 : options_.buffer_size;
}

void Bootloader::hear(std::uint8_t byte, std::vector<Reply>& out) {
  ++stats_.bytes_heard;
  // The echo goes in first, so it precedes any answer to the same byte.
  if (options_.one_wire) out.push_back(Reply{byte, Micros(0), true});
  if (counting_to_sync_) ++stats_.connect_to_sync_bytes;
  // The check exchange folds its two CRC bytes in itself.
  if (state_ != State::CrcLow && state_ != State::CrcHigh) crc_ = crc_step(crc_, byte);

  switch (state_) {
    case State::WaitInit:
      wait_for_init(byte, out);
      break;
    case State::Command:
      between_commands(byte, out);
      break;
    case State::Escape:
      // Set before the call, because command() may itself move on to a stream, the check or the
      // wait for init; set afterwards, it would undo that.
      state_ = State::Command;
      command(byte, out);
      break;
    case State::CrcLow:
    case State::CrcHigh:
      check_crc_byte(byte, out);
      break;
    case State::Stream:
      if (byte == ESCAPE) {
        state_ = State::StreamEscape;
      } else {
        stream_data(byte, out);
      }
      break;
    case State::StreamEscape:
      state_ = State::Stream;
      stream_escape(byte, out);
      break;
  }
}

// Compares a sliding window of the latest bytes, so noise in front does no harm: with the init
// string "abc", hearing "xabc" matches on the c. A match empties the window, so the next one needs
// the whole string again.
bool Bootloader::completes_init(std::uint8_t byte) {
  const std::string& init = options_.init_string;
  recent_.push_back(static_cast<char>(byte));
  if (recent_.size() > init.size()) recent_.erase(0, recent_.size() - init.size());
  if (recent_ != init) return false;
  recent_.clear();
  return true;
}

void Bootloader::wait_for_init(std::uint8_t byte, std::vector<Reply>& out) {
  if (!completes_init(byte)) return;
  state_ = State::Command;
  counting_to_sync_ = true;
  stats_.connect_to_sync_bytes = 0;
  out.push_back(Reply{ANS_CONNECT, Micros(0)});
}

void Bootloader::between_commands(std::uint8_t byte, std::vector<Reply>& out) {
  if (byte == ESCAPE) {
    recent_.clear();
    state_ = State::Escape;
    return;
  }
  // Anything else is line noise, unless it completes the init string: a host whose
  // ANS_CONNECT got lost is still waking the bootloader and is answered again (an init
  // string with ESCAPE in it is taken for a command here). The count towards the sync
  // goes on from the first answer.
  if (completes_init(byte)) out.push_back(Reply{ANS_CONNECT, Micros(0)});
}

void Bootloader::command(std::uint8_t code, std::vector<Reply>& out) {
  if (code == CMD_SYNC && counting_to_sync_) {
    counting_to_sync_ = false;
    stats_.connect_to_sync_bytes -= 2;  // the ESCAPE and CMD_SYNC themselves
  }
  const Micros delay = delay_for(code);
  auto answer = [&out, delay](std::uint8_t byte) { out.push_back(Reply{byte, delay}); };
  switch (code) {
    case CMD_PROGRAM:
      // Nothing is answered yet: the first answer comes when a block fills or the stream ends.
      start_stream(true);
      break;
    case CMD_VERIFY:
      if (options_.verify) {
        start_stream(false);
      } else {
        answer(ANS_BADCOMMAND);
      }
      break;
    case CMD_CHECKCRC:
      if (options_.crc_check) {
        state_ = State::CrcLow;
      } else {
        answer(ANS_BADCOMMAND);
      }
      break;
    case CMD_END:
      break;  // ends a stream; outside one there is nothing to end
    case CMD_SYNC:
      answer(ANS_SUCCESS);
      break;
    case CMD_START:
      finish_run();
      break;
    default:
      value_answer(code, out);  // a value query, or a code not offered
      break;
  }
}

Micros Bootloader::delay_for(std::uint8_t code) const {
  const auto delay = options_.answer_delay.find(code);
  return delay == options_.answer_delay.end() ? Micros(0) : delay->second;
}

void Bootloader::value_answer(std::uint8_t code, std::vector<Reply>& out) const {
  const Micros delay = delay_for(code);
  auto answer = [&out, delay](std::uint8_t byte) { out.push_back(Reply{byte, delay}); };
  // Tested before the code is looked up, so a refused query gets ANS_FAIL even if it is not
  // offered.
  if (options_.faults.refuse_query == code) {
    answer(ANS_FAIL);
    return;
  }
  std::uint32_t value = 0;
  int bytes = 3;
  switch (code) {
    case CMD_VERSION:
      value = options_.version;
      bytes = 2;
      break;
    case CMD_SIGNATURE:
      value = options_.signature;
      break;
    case CMD_BUFFSIZE:
      value = options_.buffer_size;
      bytes = value >= 0x10000 ? 3 : 2;
      break;
    case CMD_FLASHSIZE:
      value = options_.flash_size;
      break;
    default:
      answer(ANS_BADCOMMAND);  // a query this bootloader does not offer
      return;
  }
  answer(ANS_ANSWER);
  // The length is one more than the count of value bytes, which follow highest first: a flash size
  // of 0x7800 is sent as 4, 0x00, 0x78, 0x00.
  answer(static_cast<std::uint8_t>(bytes + 1));
  for (int i = bytes - 1; i >= 0; --i) answer(static_cast<std::uint8_t>(value >> (8 * i)));
  answer(ANS_SUCCESS);
}

void Bootloader::check_crc_byte(std::uint8_t byte, std::vector<Reply>& out) {
  crc_ = crc_step(crc_, byte);
  if (state_ == State::CrcLow) {
    state_ = State::CrcHigh;
    return;
  }
  state_ = State::Command;
  // Folding in the host's CRC leaves 0 exactly when both ends counted the same bytes.
  const bool match = crc_ == 0;
  ++(match ? stats_.crc_passed : stats_.crc_failed);
  out.push_back(Reply{match ? ANS_SUCCESS : ANS_FAIL, delay_for(CMD_CHECKCRC)});
  crc_ = 0;
}

void Bootloader::start_stream(bool program) {
  stream_ = Stream{};
  stream_.program = program;
  block_.clear();
  state_ = State::Stream;
}

void Bootloader::stream_escape(std::uint8_t byte, std::vector<Reply>& out) {
  if (byte == CMD_END) {
    end_stream(out);
  } else if (byte == ESCAPED_XOFF) {
    stream_data(XOFF, out);
  } else if (byte == ESCAPED_ESCAPE) {
    stream_data(ESCAPE, out);
  } else {
    // The stream stays open after an unknown escape; the host learns of the failure from the final
    // answer.
    stream_.failed = true;
  }
}

void Bootloader::stream_data(std::uint8_t byte, std::vector<Reply>& out) {
  const std::uint32_t address = stream_.address++;
  // Bytes past the end of flash fail the stream but still fill the block, so the host keeps
  // getting its block answers.
  if (address >= flash_.size()) {
    stream_.failed = true;
  } else if (!stream_.program && flash_[address] != byte) {
    ++stats_.verify_mismatches;
    stream_.failed = true;
  }
  if (stream_.program) block_.push_back(byte);
  if (++stream_.block_fill == block_size()) end_of_block(out);
}

void Bootloader::end_of_block(std::vector<Reply>& out) {
  const std::uint32_t index = stream_.block_index++;
  stream_.block_fill = 0;
  if (!stream_.program) return;
  const Faults& faults = options_.faults;
  // The failed block is dropped unwritten, while later blocks are still taken and written.
  if (faults.fail_block == index) {
    block_.clear();
    stream_.failed = true;
    out.push_back(Reply{ANS_FAIL, Micros(0)});
    return;
  }
  write_block();
  if (faults.silent_block == index) return;
  out.push_back(Reply{ANS_CONTINUE, options_.page_write_time});
}

void Bootloader::write_block() {
  // The address is already past the block: 64 bytes ending at address 128 start at 64.
  const std::uint32_t start = stream_.address - static_cast<std::uint32_t>(block_.size());
  for (std::size_t i = 0; i < block_.size() && start + i < flash_.size(); ++i) {
    flash_[start + i] = block_[i];
  }
  block_.clear();
  ++stats_.blocks_written;
}

void Bootloader::end_stream(std::vector<Reply>& out) {
  state_ = State::Command;
  Micros delay(0);
  // Only a partly filled last block is left to write here; after a full one, or a verify, the
  // answer has no delay.
  if (!block_.empty()) {
    write_block();
    delay = options_.page_write_time;
  }
  std::uint8_t answer = stream_.failed ? ANS_FAIL : ANS_SUCCESS;
  if (options_.faults.final_answer) answer = *options_.faults.final_answer;
  out.push_back(Reply{answer, delay});
}

// Sends no answer, and keeps the flash and the statistics for the next run.
void Bootloader::finish_run() {
  ++runs_finished_;
  state_ = State::WaitInit;
  crc_ = 0;
  counting_to_sync_ = false;
}

}  // namespace simulator
