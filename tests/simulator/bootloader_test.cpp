/*
 * Drives the simulated bootloader byte by byte, as a flasher would, and checks its answers, flash
 * and statistics. Host sends the bytes and keeps a CRC over them, and each answer is recorded with
 * the index of the byte that caused it. Nearly every test first connects with the init string,
 * since commands before it get no answer. A program or verify pass is then a command followed by
 * stream_of(image), whose closing mark brings the final answer. Options and Faults given at
 * construction select block size, flash size, missing commands and deliberate failures.
 */
#include "simulator/bootloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/wire.h"

namespace simulator {
namespace {

using flasher::Micros;
using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A data stream as the flasher sends it: XOFF and ESCAPE escaped, ESCAPE CMD_END last.
Bytes stream_of(const Bytes& image) {
  // An image of XOFF and 0x01 becomes ESCAPE, ESCAPED_XOFF, 0x01, ESCAPE, CMD_END. An empty image
  // still yields the closing two bytes.
  Bytes out;
  for (std::uint8_t byte : image) {
    if (byte == XOFF || byte == ESCAPE) {
      out.push_back(ESCAPE);
      out.push_back(byte == XOFF ? ESCAPED_XOFF : ESCAPED_ESCAPE);
    } else {
      out.push_back(byte);
    }
  }
  out.push_back(ESCAPE);
  out.push_back(CMD_END);
  return out;
}

// Can be sent in any state after connecting: CMD_END closes a pass that is still open and gets no
// answer otherwise, CMD_SYNC is answered, and CMD_START ends the run without an answer.
const Bytes kLeave = {ESCAPE, CMD_END, ESCAPE, CMD_SYNC, ESCAPE, CMD_START};

// An answer, with the position of the sent byte that caused it.
struct Heard {
  // Counts from 0 within the bytes of one send_traced call.
  std::size_t after;
  Reply reply;
};

// The host's end: sends bytes and keeps the link CRC over them as the flasher does.
class Host {
 public:
  explicit Host(Options options = {}) : bootloader(std::move(options)) {}

  std::vector<Heard> send_traced(const Bytes& bytes) {
    std::vector<Heard> heard;
    std::vector<Reply> out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Stepped for every byte sent, including noise and bytes sent before connecting, because the
      // bootloader counts those too. Answers are not part of the CRC.
      crc = crc_step(crc, bytes[i]);
      out.clear();
      bootloader.hear(bytes[i], out);
      for (const Reply& reply : out) heard.push_back(Heard{i, reply});
    }
    return heard;
  }

  Bytes send(const Bytes& bytes) {
    Bytes answers;
    for (const Heard& h : send_traced(bytes)) answers.push_back(h.reply.byte);
    return answers;
  }

  Bytes connect() { return send(text(bootloader.options().init_string)); }

  // The CRC exchange: the command, then the CRC as it stood after the command.
  Bytes check_crc() {
    Bytes answers = send({ESCAPE, CMD_CHECKCRC});
    // Copied first, because sending the two CRC bytes steps crc over them as well. The low byte
    // goes first. Nothing resets crc here: the next check carries on from what those two bytes
    // leave.
    const std::uint16_t sent_crc = crc;
    const Bytes more = send(
        {static_cast<std::uint8_t>(sent_crc & 0xFF), static_cast<std::uint8_t>(sent_crc >> 8)});
    answers.insert(answers.end(), more.begin(), more.end());
    return answers;
  }

  Bootloader bootloader;
  // Open to the tests, which alter it to imitate a lost byte or a new flasher run.
  std::uint16_t crc = 0;
};

Options with_buffer(std::uint32_t buffer_size) {
  Options options;
  options.buffer_size = buffer_size;
  return options;
}

TEST(BootloaderConnect, AnswersOnceRightAfterTheInitString) {
  struct Case {
    std::string init;
    Bytes heard;
    Bytes answers;
    bool connected;
  };
  // Partial matches must not spoil a later full one: in "xKwKwiKwiz" two false starts come before
  // the match, and in "AAAB" only the third A begins it.
  const Case cases[] = {
      {"Kwiz", text("Kwiz"), {ANS_CONNECT}, true},
      {"Kwiz", text("Kwi"), {}, false},
      {"Kwiz", text("xKwKwiKwiz"), {ANS_CONNECT}, true},
      // Commands before the init string are ignored; an init string after it is
      // answered again.
      {"Kwiz",
       concat({{ESCAPE, CMD_VERSION}, text("Kwiz\xFFKwiz\xFF")}),
       {ANS_CONNECT, ANS_CONNECT},
       true},
      {"AB", text("AAAB"), {ANS_CONNECT}, true},
      {"\x01\xFE", Bytes{0xFE, 0x01, 0xFE}, {ANS_CONNECT}, true},
  };
  for (const Case& c : cases) {
    Options options;
    options.init_string = c.init;
    Host host(options);
    const std::vector<Heard> heard = host.send_traced(c.heard);
    Bytes answers;
    for (const Heard& h : heard) answers.push_back(h.reply.byte);
    EXPECT_EQ(answers, c.answers) << c.init;
    EXPECT_EQ(host.bootloader.connected(), c.connected) << c.init;
    // The first answer must come right at the end of the init string, neither earlier nor later.
    // In "xKwKwiKwiz" it follows index 9, so the ten bytes up to there must end in "Kwiz". The
    // size is compared first, so that the iterator cannot go back past the beginning.
    if (!heard.empty()) {
      const Bytes before(c.heard.begin(),
                         c.heard.begin() + static_cast<std::ptrdiff_t>(heard[0].after + 1));
      EXPECT_TRUE(before.size() >= c.init.size() &&
                  Bytes(before.end() - static_cast<std::ptrdiff_t>(c.init.size()), before.end()) ==
                      text(c.init))
          << c.init;
    }
  }
}

TEST(BootloaderConnect, AnswersARepeatedInitStringBetweenCommands) {
  // The host missed ANS_CONNECT and goes on waking the bootloader: each init string
  // heard between commands is answered, and the sync and CRC check follow as usual.
  Host host;
  ASSERT_EQ(host.connect(), Bytes{ANS_CONNECT});
  // Eight bytes: a whole init string between two 0xFF, then the start of another that the sync
  // command cuts off.
  const std::vector<Heard> heard = host.send_traced(text("\xFFKwiz\xFFKw"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].reply.byte, ANS_CONNECT);
  EXPECT_EQ(heard[0].after, 4u);  // right after the 'z'
  EXPECT_EQ(host.send({ESCAPE, CMD_SYNC}), Bytes{ANS_SUCCESS});
  EXPECT_EQ(host.check_crc(), Bytes{ANS_SUCCESS});
  // Counted from the first answer: nothing was lost of the bytes before the sync.
  EXPECT_EQ(host.bootloader.stats().connect_to_sync_bytes, 8u);
  EXPECT_TRUE(host.bootloader.connected());
}

TEST(BootloaderConnect, InitStringIsNotHeardInsideACommandOrAStream) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes answers;
  };
  // Matching has to start afresh after a command, and the data of a pass neither completes an init
  // string nor begins one that later bytes could finish.
  const Case cases[] = {
      // A command in the middle starts the init string over.
      {"split by a command", concat({text("Kw"), {ESCAPE, CMD_SYNC}, text("iz")}), {ANS_SUCCESS}},
      {"whole after a command",
       concat({text("Kw"), {ESCAPE, CMD_SYNC}, text("Kwiz")}),
       {ANS_SUCCESS, ANS_CONNECT}},
      // Data of a pass is data, whatever it spells.
      {"program data",
       concat({{ESCAPE, CMD_PROGRAM}, stream_of(text("xKwizKwiz"))}),
       {ANS_SUCCESS}},
      {"after a pass",
       concat({{ESCAPE, CMD_PROGRAM}, stream_of(text("Kw")), text("iz")}),
       {ANS_SUCCESS}},
  };
  for (const Case& c : cases) {
    Host host;
    ASSERT_EQ(host.connect(), Bytes{ANS_CONNECT});
    EXPECT_EQ(host.send(c.sent), c.answers) << c.name;
    // Bytes that got no answer must still have been counted by the bootloader, or this check would
    // fail.
    EXPECT_EQ(host.check_crc(), Bytes{ANS_SUCCESS}) << c.name;
  }
  // The stream went into the flash.
  Host host;
  host.connect();
  host.send(concat({{ESCAPE, CMD_PROGRAM}, stream_of(text("Kwiz"))}));
  EXPECT_EQ(Bytes(host.bootloader.flash().begin(), host.bootloader.flash().begin() + 4),
            text("Kwiz"));
}

TEST(BootloaderQuery, AnswersValuesMostSignificantByteFirst) {
  struct Case {
    const char* name;
    // Points at the locals below, so several cases can share one set of options; these must
    // outlive the loop.
    const Options* options;
    Bytes sent;
    Bytes answers;
  };
  const Options defaults;
  const Options buffer_64k = with_buffer(0x10000);
  const Options buffer_0 = with_buffer(0);
  Options refusing;
  // Only this one query is refused; the version query with the same options still gets its value.
  refusing.faults.refuse_query = CMD_SIGNATURE;
  Options custom;
  custom.version = 0x0A0B;
  custom.signature = 0x1E9502;
  custom.flash_size = 0x3F000;
  // The number after ANS_ANSWER counts the value bytes plus the closing ANS_SUCCESS. A buffer of
  // 0x0100 takes two bytes and so gives 3, while 0x10000 needs three bytes and gives 4. A size of
  // 0 is still sent as two bytes.
  const Case cases[] = {
      {"version", &defaults, {ESCAPE, CMD_VERSION}, {ANS_ANSWER, 3, 0x01, 0x02, ANS_SUCCESS}},
      {"signature",
       &defaults,
       {ESCAPE, CMD_SIGNATURE},
       {ANS_ANSWER, 4, 0x5A, 0x4D, 0x32, ANS_SUCCESS}},
      {"buffer", &defaults, {ESCAPE, CMD_BUFFSIZE}, {ANS_ANSWER, 3, 0x01, 0x00, ANS_SUCCESS}},
      {"buffer 64K",
       &buffer_64k,
       {ESCAPE, CMD_BUFFSIZE},
       {ANS_ANSWER, 4, 0x01, 0x00, 0x00, ANS_SUCCESS}},
      {"buffer 0", &buffer_0, {ESCAPE, CMD_BUFFSIZE}, {ANS_ANSWER, 3, 0x00, 0x00, ANS_SUCCESS}},
      {"flash", &defaults, {ESCAPE, CMD_FLASHSIZE}, {ANS_ANSWER, 4, 0x02, 0x00, 0x00, ANS_SUCCESS}},
      {"custom version", &custom, {ESCAPE, CMD_VERSION}, {ANS_ANSWER, 3, 0x0A, 0x0B, ANS_SUCCESS}},
      {"custom signature",
       &custom,
       {ESCAPE, CMD_SIGNATURE},
       {ANS_ANSWER, 4, 0x1E, 0x95, 0x02, ANS_SUCCESS}},
      {"custom flash",
       &custom,
       {ESCAPE, CMD_FLASHSIZE},
       {ANS_ANSWER, 4, 0x03, 0xF0, 0x00, ANS_SUCCESS}},
      {"refused", &refusing, {ESCAPE, CMD_SIGNATURE}, {ANS_FAIL}},
      {"others still answered",
       &refusing,
       {ESCAPE, CMD_VERSION},
       {ANS_ANSWER, 3, 0x01, 0x02, ANS_SUCCESS}},
      {"sync", &defaults, {ESCAPE, CMD_SYNC}, {ANS_SUCCESS}},
      {"end outside a pass", &defaults, {ESCAPE, CMD_END}, {}},
      {"unknown code", &defaults, {ESCAPE, 0x42}, {ANS_BADCOMMAND}},
      {"next code after the queries", &defaults, {ESCAPE, 0x08}, {ANS_BADCOMMAND}},
      {"noise between commands", &defaults, {0x00, 0x13, 0xFF, ESCAPE, CMD_SYNC}, {ANS_SUCCESS}},
  };
  for (const Case& c : cases) {
    Host host(*c.options);
    ASSERT_EQ(host.connect(), Bytes{ANS_CONNECT});
    EXPECT_EQ(host.send(c.sent), c.answers) << c.name;
  }
}

TEST(BootloaderCrc, ChecksEverythingHeardSinceThePreviousCheck) {
  Host host;
  // Sent before connecting and unanswered, yet part of the CRC on both ends.
  host.send(text("noise"));
  host.connect();
  host.send(text("\xFFKwiz\xFF"));
  EXPECT_EQ(host.send({ESCAPE, CMD_SYNC}), Bytes{ANS_SUCCESS});
  EXPECT_EQ(host.check_crc(), Bytes{ANS_SUCCESS});
  // Both ends start again at 0, so the next check covers only what followed.
  host.send({ESCAPE, CMD_VERSION});
  EXPECT_EQ(host.check_crc(), Bytes{ANS_SUCCESS});
  EXPECT_EQ(host.bootloader.stats().crc_passed, 2u);
  EXPECT_EQ(host.bootloader.stats().crc_failed, 0u);
}

TEST(BootloaderCrc, FailsWhenTheHostCountedOtherBytesAndStartsAgain) {
  Host host;
  host.connect();
  // Steps only the host's CRC, so the bootloader never hears this byte and the two sums differ.
  host.crc = crc_step(host.crc, 0x55);  // a byte lost on the way
  EXPECT_EQ(host.check_crc(), Bytes{ANS_FAIL});
  host.send({ESCAPE, CMD_SYNC});
  // A failed check also starts the count over, so one lost byte does not make later checks fail.
  EXPECT_EQ(host.check_crc(), Bytes{ANS_SUCCESS});
  EXPECT_EQ(host.bootloader.stats().crc_failed, 1u);
  EXPECT_EQ(host.bootloader.stats().crc_passed, 1u);
}

TEST(BootloaderCrc, WithoutCheckTheCommandIsBadAndNoCrcBytesAreAwaited) {
  Options options;
  options.crc_check = false;
  Host host(options);
  host.connect();
  EXPECT_EQ(host.send({ESCAPE, CMD_CHECKCRC}), Bytes{ANS_BADCOMMAND});
  // Had the refused command still waited for two CRC bytes, it would have swallowed this sync and
  // left it unanswered.
  EXPECT_EQ(host.send({ESCAPE, CMD_SYNC}), Bytes{ANS_SUCCESS});
}

TEST(BootloaderProgram, WritesEscapedBytesAndAnswersEveryFullBlock) {
  // With blocks of four, the ten image bytes fall into blocks of 4, 4 and 2.
  Options options = with_buffer(4);
  options.page_write_time = Micros(3000);
  Host host(options);
  host.connect();
  const Bytes image = {0x13, 0xA5, 0x01, 0x02, 0xA5, 0x13, 0xFF, 0x80, 0x25, 0x93};
  ASSERT_TRUE(host.send({ESCAPE, CMD_PROGRAM}).empty());
  const Bytes sent = stream_of(image);
  const std::vector<Heard> heard = host.send_traced(sent);

  // Blocks end after data bytes 4 and 8, whatever their escapes; the partial block at the end.
  auto position_of_data_byte = [&](std::size_t n) {
    std::size_t data = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // An escaped pair counts as one data byte, at the position of its second byte, since the
      // ESCAPE before it is skipped.
      if (sent[i] == ESCAPE) continue;
      if (++data == n) return i;
    }
    return sent.size();
  };
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].reply.byte, ANS_CONTINUE);
  EXPECT_EQ(heard[0].after, position_of_data_byte(4));
  EXPECT_EQ(heard[1].reply.byte, ANS_CONTINUE);
  EXPECT_EQ(heard[1].after, position_of_data_byte(8));
  EXPECT_EQ(heard[2].reply.byte, ANS_SUCCESS);
  // The partial block is answered only at CMD_END, the last byte of the stream.
  EXPECT_EQ(heard[2].after, sent.size() - 1);
  // The last, partial block takes the page write time as well.
  for (const Heard& h : heard) EXPECT_EQ(h.reply.delay, options.page_write_time);

  const Bytes& flash = host.bootloader.flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(image.size())), image);
  // The byte behind the image keeps the erased value, so the partial block was not filled up with
  // other data.
  EXPECT_EQ(flash[image.size()], 0xFF);
  EXPECT_EQ(host.bootloader.stats().blocks_written, 3u);
}

TEST(BootloaderProgram, ZeroBufferSizeMeans64KBlocks) {
  Host host(with_buffer(0));
  host.connect();
  host.send({ESCAPE, CMD_PROGRAM});
  // 65,535 bytes are one short of a block, so nothing is answered yet; the next byte completes
  // 65,536.
  EXPECT_TRUE(host.send(Bytes(0xFFFF, 0x00)).empty());
  EXPECT_EQ(host.send({0x00}), Bytes{ANS_CONTINUE});
}

TEST(BootloaderProgram, FailsAtTheEndOfABadPass) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  Options options = with_buffer(4);
  // Smaller than two blocks of four, so the seven bytes of the first case run one past the end,
  // within the second block.
  options.flash_size = 6;
  const Case cases[] = {
      {"beyond the flash", stream_of(Bytes(7, 0x11))},
      {"bad escape", concat({{0x01, ESCAPE, 0x11, 0x02}, stream_of({})})},
      {"escaped command code", concat({{ESCAPE, CMD_SYNC}, stream_of({0x01})})},
  };
  for (const Case& c : cases) {
    Host host(options);
    host.connect();
    host.send({ESCAPE, CMD_PROGRAM});
    const Bytes answers = host.send(c.stream);
    ASSERT_FALSE(answers.empty()) << c.name;
    // Only the last answer is checked, since answers to full blocks may come before it.
    EXPECT_EQ(answers.back(), ANS_FAIL) << c.name;
    // The pass is over: commands work again.
    EXPECT_EQ(host.send({ESCAPE, CMD_SYNC}), Bytes{ANS_SUCCESS}) << c.name;
  }
}

TEST(BootloaderVerify, ComparesWithFlashAndAnswersOnlyAtTheEnd) {
  const Bytes flash_image = {0x10, 0x13, 0xA5, 0x20, 0x30, 0x40, 0x50};
  struct Case {
    Bytes image;
    std::uint8_t answer;
    std::uint64_t mismatches;
  };
  // Only the bytes sent are compared, so a shorter image matches. The third case differs at
  // indexes 1, 2 and 6. In the last, the 0xFF at index 7 equals the erased flash behind the image,
  // and only the 0x00 at index 8 is a mismatch.
  const Case cases[] = {
      {flash_image, ANS_SUCCESS, 0},
      {{0x10, 0x13, 0xA5}, ANS_SUCCESS, 0},
      {{0x10, 0xA5, 0x13, 0x20, 0x30, 0x40, 0x51}, ANS_FAIL, 3},
      {{0x10, 0x13, 0xA5, 0x20, 0x30, 0x40, 0x50, 0xFF, 0x00}, ANS_FAIL, 1},
  };
  for (const Case& c : cases) {
    Host host(with_buffer(2));
    ASSERT_TRUE(host.bootloader.load_flash(flash_image));
    host.connect();
    // No answer comes at the start of the pass, nor after each block of two as in programming.
    EXPECT_TRUE(host.send({ESCAPE, CMD_VERIFY}).empty());
    EXPECT_EQ(host.send(stream_of(c.image)), Bytes{c.answer});
    EXPECT_EQ(host.bootloader.stats().verify_mismatches, c.mismatches);
  }
}

TEST(BootloaderVerify, ProgramThenVerifyOfTheSameImageMatches) {
  Host host(with_buffer(3));
  host.connect();
  Bytes image;
  // The cast keeps the low eight bits, which spreads the values: 7 * 37 = 259 becomes 3. Forty
  // bytes in blocks of three also leave a partial block of one.
  for (int i = 0; i < 40; ++i) image.push_back(static_cast<std::uint8_t>(i * 37));
  host.send({ESCAPE, CMD_PROGRAM});
  // Thirteen block answers precede the final one, so only the last is compared; the verify pass
  // below gives a single answer.
  EXPECT_EQ(host.send(stream_of(image)).back(), ANS_SUCCESS);
  host.send({ESCAPE, CMD_VERIFY});
  EXPECT_EQ(host.send(stream_of(image)), Bytes{ANS_SUCCESS});
}

TEST(BootloaderVerify, WithoutVerifyTheCommandIsBad) {
  Options options;
  options.verify = false;
  Host host(options);
  host.connect();
  EXPECT_EQ(host.send({ESCAPE, CMD_VERIFY}), Bytes{ANS_BADCOMMAND});
  // No pass started: a command is still a command.
  EXPECT_EQ(host.send({ESCAPE, CMD_SYNC}), Bytes{ANS_SUCCESS});
}

TEST(BootloaderLeave, EndsTheRunAndWaitsForTheNextInitString) {
  Host host(with_buffer(2));
  host.connect();
  host.send({ESCAPE, CMD_PROGRAM});
  // The first two bytes fill a block; the third is still waiting when the leave sequence comes.
  host.send({0x31, 0x32, 0x33});  // a pass cut short
  // The first success ends the open pass and the second answers the sync.
  EXPECT_EQ(host.send(kLeave), (Bytes{ANS_SUCCESS, ANS_SUCCESS}));
  host.crc = 0;  // the next flasher run counts from its own first byte
  EXPECT_EQ(host.bootloader.runs_finished(), 1u);
  EXPECT_FALSE(host.bootloader.connected());
  // The CMD_END in kLeave wrote the waiting partial block, so the third byte was not lost.
  EXPECT_EQ(host.bootloader.flash()[2], 0x33);
  // Ignored as a command but counted in the CRC: the check after the next connect passes only if
  // both ends stepped over these two bytes.
  EXPECT_TRUE(host.send({ESCAPE, CMD_VERSION}).empty());

  EXPECT_EQ(host.connect(), Bytes{ANS_CONNECT});
  EXPECT_EQ(host.check_crc(), Bytes{ANS_SUCCESS});
  // One answer this time, for the sync, because no pass was open for CMD_END to finish.
  EXPECT_EQ(host.send(kLeave), Bytes{ANS_SUCCESS});
  EXPECT_EQ(host.bootloader.runs_finished(), 2u);
}

TEST(BootloaderFaults, BlockAndFinalAnswerFaults) {
  struct Case {
    const char* name;
    Faults faults;
    Bytes answers;
    bool block1_written;
  };
  Faults fail;
  // Blocks count from 0, so this is the second one, holding flash bytes 2 and 3.
  fail.fail_block = 1;
  Faults silent;
  silent.silent_block = 1;
  Faults final_answer;
  final_answer.final_answer = 0x42;
  // Six bytes in blocks of two give three block answers and a final one. A failed block is not
  // written and turns the final answer into ANS_FAIL, a silent one is written but leaves its
  // answer out, and the final-answer fault replaces only the last byte.
  const Case cases[] = {
      {"none", {}, {ANS_CONTINUE, ANS_CONTINUE, ANS_CONTINUE, ANS_SUCCESS}, true},
      {"fail block 1", fail, {ANS_CONTINUE, ANS_FAIL, ANS_CONTINUE, ANS_FAIL}, false},
      {"silent block 1", silent, {ANS_CONTINUE, ANS_CONTINUE, ANS_SUCCESS}, true},
      {"final answer", final_answer, {ANS_CONTINUE, ANS_CONTINUE, ANS_CONTINUE, 0x42}, true},
  };
  const Bytes image = {1, 2, 3, 4, 5, 6};
  for (const Case& c : cases) {
    Options options = with_buffer(2);
    options.faults = c.faults;
    Host host(options);
    host.connect();
    host.send({ESCAPE, CMD_PROGRAM});
    EXPECT_EQ(host.send(stream_of(image)), c.answers) << c.name;
    const Bytes& flash = host.bootloader.flash();
    EXPECT_EQ(flash[2] == 3 && flash[3] == 4, c.block1_written) << c.name;
    // The block after the faulty one is written in every case, so a fault does not stop the pass.
    EXPECT_EQ(flash[5], 6) << c.name;
  }
}

TEST(BootloaderOneWire, EchoesEveryByteBeforeItsAnswers) {
  Options options;
  options.one_wire = true;
  Host host(options);
  const Bytes sent = concat({text("xKwiz"), {ESCAPE, CMD_SYNC}});
  std::vector<Reply> replies;
  for (const Heard& h : host.send_traced(sent)) replies.push_back(h.reply);
  // Seven bytes sent give nine replies: each byte comes back first, and an answer follows the echo
  // of the byte that completed its request.
  Bytes expected = concat({text("xKwiz"), {ANS_CONNECT, ESCAPE, CMD_SYNC, ANS_SUCCESS}});
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].byte, expected[i]) << i;
    // Echoes and answers are told apart here by value alone, so the bytes sent must not include
    // either answer code.
    const bool is_answer = expected[i] == ANS_CONNECT || expected[i] == ANS_SUCCESS;
    EXPECT_EQ(replies[i].echo, !is_answer) << i;
  }
}

TEST(BootloaderStats, CountsBytesBetweenConnectAndSync) {
  struct Case {
    Bytes between;
  };
  // The expected counts are 0, 6 and 4: init strings, noise and whole commands count alike.
  const Case cases[] = {{{}}, {text("\xFFKwiz\xFF")}, {{0xFF, ESCAPE, CMD_VERSION, 0x00}}};
  for (const Case& c : cases) {
    Host host;
    host.connect();
    host.send(c.between);
    // The second sync and the trailing byte show that counting stops at the first sync, whose own
    // two bytes are left out.
    host.send({ESCAPE, CMD_SYNC, ESCAPE, CMD_SYNC, 0x00});
    EXPECT_EQ(host.bootloader.stats().connect_to_sync_bytes, c.between.size());
  }
}

TEST(BootloaderFlash, LoadsAnImageNoLargerThanTheFlash) {
  Options options;
  options.flash_size = 4;
  Bootloader bootloader(options);
  // An image one byte too long is refused as a whole, and the flash stays erased.
  EXPECT_FALSE(bootloader.load_flash(Bytes(5, 0x00)));
  EXPECT_EQ(bootloader.flash(), Bytes(4, 0xFF));
  EXPECT_TRUE(bootloader.load_flash(Bytes{1, 2}));
  // A shorter image is placed at the start, and the rest keeps the erased value 0xFF.
  EXPECT_EQ(bootloader.flash(), (Bytes{1, 2, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace simulator
