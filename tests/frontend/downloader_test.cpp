// The window's logic against a fake OS and a fake window.
#include "frontend/core/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_frontend.h"

namespace quillon {
namespace {

using testing::FakePlatform;
using testing::FakeWindow;
using testing::Log;

// The platform and window fakes write into the same log, so the order of calls across both can be
// compared as one list. Members are built in the order they are declared: the log has to come
// before the fakes that refer to it, and the form after the fakes it is given.
struct Front {
  Log log;
  FakePlatform platform{log};
  FakeWindow window{log};
  Downloader form{platform, window};

  // Tests begin with a created form. The About test counts log entries without clearing the log
  // first, so FormCreate must not log anything.
  Front() { form.FormCreate(); }
  // A file chosen with Browse.
  void choose(const std::string& path) {
    // The answer has to be queued before the click, because the fake window takes it from the
    // queue while the dialog runs.
    window.dialog_answers.push_back(path);
    form.browseClick();
    // Drops the "dialog" entry, so that the expected lists of a run begin with the run's own first
    // call.
    log.clear();
  }
  // Runs the click through run_handler, as a HandlerError thrown by the fake platform is expected
  // to arrive in the log as an "error" entry and not to end the test.
  void flash() {
    run_handler(window, [this] { form.flashClick(); });
  }
};

// The fake's folder is "/T/" with its slash, and the file names are appended to it directly.
TEST(Settings, EmptyAtStartAndThePathsOfTheTemporaryFolder) {
  Front front;
  EXPECT_EQ(front.form.BaudText(), "");
  EXPECT_EQ(front.form.ComDigit(), "");
  EXPECT_EQ(front.window.edit1, "");
  EXPECT_EQ(front.form.FlasherExePath(), "/T/flasher.EXE");
  EXPECT_EQ(front.form.FlasherPifPath(), "/T/flasher.pif");
}

// The steps share one form, so the expected values of a row depend on the rows before it. For
// example, the digit "3" set in the second row must survive the two baud changes that follow.
// Moving or removing a row changes what later rows should expect.
TEST(Settings, ChangeHandlers) {
  struct Step {
    bool port;  // the port box, else the baud-rate box
    std::string text;
    // Counted from zero, so item 2 gives the digit "3"; -1 means that no item is selected. The
    // baud-rate rows don't use it.
    int index;  // the port box's selected item
    // The label shows the setting changed last, whichever box it came from. Baud text is kept
    // exactly as typed, so "abc", "96 00" and the empty text are all expected back unchanged.
    std::string baud, digit, label2;
  };
  // One session of changes, each step with the settings and the hidden label after it.
  const Step steps[] = {
      {false, "115200", 0, "115200", "", "115200"},
      {true, "COM3", 2, "115200", "3", "3"},
      {false, "abc", 0, "abc", "3", "abc"},
      {false, "", 0, "", "3", ""},
      {true, "COM2", 1, "", "2", "2"},
      {true, "COM7", -1, "", "2", "2"},  // typed, no such item: the digit stays
      {false, "96 00", 0, "96 00", "2", "96 00"},
      {true, "COM4", 3, "96 00", "4", "4"},
  };
  Front front;
  for (const Step& step : steps) {
    if (step.port) {
      // The handler gets just the index. In the port rows the text serves only to name the step
      // when a check fails.
      front.form.comChange(step.index);
    } else {
      front.form.bandChange(step.text);
    }
    EXPECT_EQ(front.form.BaudText(), step.baud) << step.text;
    EXPECT_EQ(front.form.ComDigit(), step.digit) << step.text;
    EXPECT_EQ(front.window.label2, step.label2) << step.text;
  }
}

// With no earlier digit to keep, an index of -1 must leave both the setting and the label empty,
// not produce a digit such as "0".
TEST(Settings, AnUnselectedPortBeforeAnyChoiceLeavesTheDigitEmpty) {
  Front front;
  front.form.comChange(-1);
  EXPECT_EQ(front.form.ComDigit(), "");
  EXPECT_EQ(front.window.label2, "");
}

TEST(Browse, ConfirmedAndCancelled) {
  Front front;
  // No answer is queued, and the fake window treats that as a cancelled dialog.
  front.form.browseClick();  // cancelled before any file was confirmed
  EXPECT_EQ(front.window.edit1, "");
  // Answers are used from front to back: the first click confirms a file, the second one cancels.
  front.window.dialog_answers = {std::string("/home/u/a.hex"), std::nullopt};
  front.form.browseClick();
  EXPECT_EQ(front.window.edit1, "/home/u/a.hex");
  // Emptying the box makes the check after the next click meaningful: the path can be back only if
  // browseClick writes it again, even though the dialog was cancelled.
  front.window.edit1 = "";  // the dialog still names the file after a cancel
  front.form.browseClick();
  EXPECT_EQ(front.window.edit1, "/home/u/a.hex");
  EXPECT_EQ(front.form.OpenDialogFileName(), "/home/u/a.hex");
}

TEST(Parameters, AsTheFlasherGetsThem) {
  struct Case {
    std::string baud, digit;
    bool verify;
    std::string parameters;
  };
  // Empty settings keep their switches with nothing behind them, as in "-B -C". A blank inside the
  // baud text is neither quoted nor removed, so "96 00" later reaches the flasher as two words.
  // Verifying adds -V with the same file name as -P.
  const Case cases[] = {
      {"115200", "1", true, "-B115200 -C1 -Pdefault.hex -Vdefault.hex"},
      {"115200", "1", false, "-B115200 -C1 -Pdefault.hex"},
      {"", "", true, "-B -C -Pdefault.hex -Vdefault.hex"},
      {"", "", false, "-B -C -Pdefault.hex"},
      {"96 00", "2", false, "-B96 00 -C2 -Pdefault.hex"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flasher_parameters(c.baud, c.digit, c.verify), c.parameters);
  }
}

TEST(FlashRun, StepsInTheirOrder) {
  Front front;
  front.choose("/home/u/image.hex");
  front.form.bandChange("9600");
  front.form.comChange(1);
  front.window.checkbox1 = true;
  front.flash();
  const Log expected = {
      "create /T/flasher.EXE (program): flasher bytes",
      "create /T/flasher.pif: settings bytes",
      "processes",
      "exists /T/flasher.EXE",
      "delete /T/default.hex",
      "copy /home/u/image.hex /T/default.hex",
      "disable",
      "caption Flashing and Verifying...",
      "start /T/flasher.EXE [-B9600 -C2 -Pdefault.hex -Vdefault.hex] in /T/",
      "wait 50",
      "events",
      "wait 50",
      "events",
      "wait 50",
      "delete /T/flasher.EXE",
      "delete /T/flasher.pif",
      "delete /T/default.hex",
      "enable",
      "caption Flash",
  };
  EXPECT_EQ(front.log, expected);
  EXPECT_TRUE(front.platform.files.empty());
  EXPECT_TRUE(front.window.button2_enabled);
  EXPECT_EQ(front.window.button2_caption, "Flash");
}

TEST(FlashRun, WithoutVerifyAndUntouchedBoxes) {
  Front front;
  front.choose("/x.hex");
  front.flash();
  EXPECT_NE(std::find(front.log.begin(), front.log.end(), "caption Flashing..."), front.log.end());
  EXPECT_NE(std::find(front.log.begin(), front.log.end(),
                      "start /T/flasher.EXE [-B -C -Pdefault.hex] in /T/"),
            front.log.end());
}

TEST(FlashRun, WhereARunStops) {
  struct Case {
    const char* name;
    std::function<void(Front&)> arrange;
    Log expected;
  };
  const Case cases[] = {
      {"no file chosen", [](Front& f) { f.window.edit1.clear(); }, {"message File not selected"}},
      {"temporary folder not safe",
       [](Front& f) { f.platform.folder_problem = "The folder /T/ belongs to another user"; },
       {"message The folder /T/ belongs to another user"}},
      {"flasher not embedded",
       [](Front& f) { f.platform.embedded.erase("EXEFILE/TESTFILE"); },
       {"error Resource TESTFILE not found."}},
      {"settings file not embedded",
       [](Front& f) { f.platform.embedded.erase("PIFFILE/TESTFILE2"); },
       {"create /T/flasher.EXE (program): flasher bytes", "error Resource TESTFILE2 not found."}},
      {"flasher file cannot be created",
       [](Front& f) { f.platform.refuse_create.insert("/T/flasher.EXE"); },
       {"error Cannot create file /T/flasher.EXE. Busy."}},
      {"a flasher is running",
       [](Front& f) { f.platform.processes.push_back("/opt/other/FLASHER.EXE"); },
       {"create /T/flasher.EXE (program): flasher bytes", "create /T/flasher.pif: settings bytes",
        "processes", "message Flasher already running"}},
      {"flasher file gone after writing it",
       [](Front& f) { f.platform.vanishing.insert("/T/flasher.EXE"); },
       {"create /T/flasher.EXE (program): flasher bytes", "create /T/flasher.pif: settings bytes",
        "processes", "exists /T/flasher.EXE", "message File: flasher error"}},
      {"the start fails",
       [](Front& f) { f.platform.start_error = 2; },
       {"create /T/flasher.EXE (program): flasher bytes", "create /T/flasher.pif: settings bytes",
        "processes", "exists /T/flasher.EXE", "delete /T/default.hex", "copy /h.hex /T/default.hex",
        "disable", "caption Flashing...", "start /T/flasher.EXE [-B -C -Pdefault.hex] in /T/",
        "message system error 2", "delete /T/flasher.EXE", "delete /T/flasher.pif",
        "delete /T/default.hex", "enable", "caption Flash"}},
      {"the hex file cannot be copied",
       [](Front& f) { f.platform.copy_error = 13; },
       {"create /T/flasher.EXE (program): flasher bytes", "create /T/flasher.pif: settings bytes",
        "processes", "exists /T/flasher.EXE", "delete /T/default.hex", "copy /h.hex /T/default.hex",
        "message Cannot copy the hex file \"/h.hex\": system error 13", "delete /T/flasher.EXE",
        "delete /T/flasher.pif", "delete /T/default.hex"}},
      {"a wait that cannot be performed ends",
       [](Front& f) { f.platform.waits_until_end = 0; },
       {"create /T/flasher.EXE (program): flasher bytes", "create /T/flasher.pif: settings bytes",
        "processes", "exists /T/flasher.EXE", "delete /T/default.hex", "copy /h.hex /T/default.hex",
        "disable", "caption Flashing...", "start /T/flasher.EXE [-B -C -Pdefault.hex] in /T/",
        "wait 50", "delete /T/flasher.EXE", "delete /T/flasher.pif", "delete /T/default.hex",
        "enable", "caption Flash"}},
  };
  for (const Case& c : cases) {
    Front front;
    front.choose("/h.hex");
    c.arrange(front);
    front.flash();
    EXPECT_EQ(front.log, c.expected) << c.name;
    const bool reset = front.window.button2_enabled && front.window.button2_caption == "Flash";
    EXPECT_TRUE(reset) << c.name;
  }
}

// A window ended during a run (a logout) leaves its files behind. The next run replaces
// them, and a copy that fails never lets the flasher run on the old hex file.
TEST(FlashRun, FilesOfAnEndedWindowAreReplacedOrRemoved) {
  // Zero lets the copy succeed; the nonzero code makes the fake refuse it and leave the target as
  // it was.
  for (const int copy_error : {0, 2}) {
    SCOPED_TRACE(copy_error);
    Front front;
    front.choose("/h.hex");
    // Puts the leftovers of an earlier run in place before the click.
    front.platform.files = {"/T/flasher.EXE", "/T/flasher.pif", "/T/default.hex"};
    front.platform.copy_error = copy_error;
    front.platform.waits_until_end = 1;
    front.flash();
    const auto started = std::find_if(front.log.begin(), front.log.end(),
                                      [](const std::string& e) { return e.starts_with("start"); });
    // The flasher must be started exactly when the copy succeeded. After a failed copy no start
    // entry may exist.
    EXPECT_EQ(started != front.log.end(), copy_error == 0);
    // The search returns the first deletion, the one before the copy. The cleanup deletes the same
    // path again later. If the first were dropped, this would find the later one and the
    // comparison below would fail.
    const auto removed = std::find(front.log.begin(), front.log.end(), "delete /T/default.hex");
    const auto copied = std::find(front.log.begin(), front.log.end(), "copy /h.hex /T/default.hex");
    EXPECT_LT(removed, copied);  // the old copy is gone before the new one is made
    EXPECT_TRUE(front.platform.files.empty());
    EXPECT_TRUE(front.window.button2_enabled);
    EXPECT_EQ(front.window.button2_caption, "Flash");
  }
}

// The running flasher is noticed after the program and settings files are written but before the
// hex file is copied, so exactly those two remain. The process path also shows that the match
// ignores case and the folder.
TEST(FlashRun, FilesLeftBehindByAStop) {
  Front front;
  front.choose("/h.hex");
  front.platform.processes.push_back("C:\\Tools\\Flasher.Exe");
  front.flash();
  EXPECT_EQ(front.platform.files, (std::set<std::string>{"/T/flasher.EXE", "/T/flasher.pif"}));
}

TEST(ProcessNames, FileNamePartOrWholeWithoutRegardToCase) {
  struct Case {
    const char* executable;
    bool match;
  };
  // The name starts after the last slash, backslash or colon, and it must match as a whole. That
  // is why "D:flasher.exe" matches but "myflasher.exe" and "flasher.exe.old" do not. A path ending
  // in a backslash leaves an empty name, which matches nothing.
  const Case cases[] = {
      {"flasher.exe", true},
      {"FLASHER.EXE", true},
      {"C:\\Some Folder\\Flasher.Exe", true},
      {"D:flasher.exe", true},
      {"/tmp/quillon-1000/flasher.EXE", true},
      {"C:\\x\\myflasher.exe", false},
      {"/opt/flasher.exe.old", false},
      {"flasher", false},
      {"", false},
      {"C:\\flasher.exe\\", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(executable_is(c.executable, "flasher.exe"), c.match) << c.executable;
  // Only ASCII letters are folded.
  EXPECT_FALSE(executable_is("FLASHER.EX\xC9", "flasher.ex\xE9"));
}

// The search makes no exception for the window's own process. If that program's file is itself
// called flasher.exe, it counts as a running flasher.
TEST(ProcessNames, TheFrontEndNamedFlasherStopsEveryRun) {
  Front front;
  front.platform.processes = {"C:\\Apps\\flasher.exe"};  // the window program itself
  EXPECT_TRUE(ProcessRunning(front.platform, "flasher.exe"));
}

TEST(ErrorBox, PeriodRule) {
  struct Case {
    std::string text, shown;
  };
  // The last character decides. A period, a blank or an exclamation mark keeps the text as it is,
  // while a slash gets a period. The slash directly follows the period in ASCII, so these rows
  // test both sides of that border. Empty text has no last character and becomes a lone period.
  const Case cases[] = {
      {"Resource TESTFILE not found", "Resource TESTFILE not found."},
      {"Already ends.", "Already ends."},
      {"Ends with a blank ", "Ends with a blank "},
      {"Ends with !", "Ends with !"},
      {"Ends with a slash/", "Ends with a slash/."},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_box_text(c.text), c.shown) << c.text;
}

TEST(About, ThreeLinesInAMessageBox) {
  Front front;
  front.form.helpclick();
  ASSERT_EQ(front.log.size(), 1u);
  EXPECT_EQ(front.log[0],
            "message Mx2764 - Downloader\nWrites Intel HEX files into microcontrollers\n"
            "The Quillon developers");
}

}  // namespace
}  // namespace quillon
