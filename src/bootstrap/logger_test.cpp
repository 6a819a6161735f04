/*
 * Exercises the line formatters as plain functions of an entry and a fixed UTC offset, and then
 * the configured process-wide logger from end to end. The formatter and level tests leave the
 * logger alone and compare return values. The InitializeLoggerTest cases configure the logger,
 * mostly log through it, and read back the level, the log file or the captured standard error.
 * Because the logger is shared by the whole process, the fixture restores its sink and level after
 * each case.
 */
#include "bootstrap/logger.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/test_helpers.h"
#include "testutil/temp_dir.h"

namespace kelvo::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::DirNames;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Lines;
using testing::LoggerReset;
using testing::ModeOf;
using testing::ReadAll;
using ::testing::SizeIs;
using testing::StderrCapture;

// 2023-04-05T11:45:01.123Z, shown at +02:00 below.
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2023} / 4 / 5} + 11h + 45min + 1s + 123ms;
// Passing the offset explicitly keeps the expected strings independent of the time zone of the
// machine that runs the tests.
constexpr std::chrono::seconds kOffset = 2h;

// The time defaults to kTime, so a case passes one only when the printed fraction matters.
log::Entry MakeEntry(log::Level level, std::string message, log::Fields fields = {},
                     std::chrono::system_clock::time_point time = kTime) {
  return log::Entry{level, time, std::move(message), std::move(fields)};
}

// Fills the message column, which is 44 characters wide: a case passes 44 minus the length of its
// message, so "ten chars!" (10) takes Pad(34).
std::string Pad(size_t n) { return std::string(n, ' '); }

::testing::AssertionResult FullMatch(const std::string& text, const std::string& pattern) {
  // regex_match requires the pattern to cover the whole text, so stray characters before or after
  // a log line fail the check.
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not match " << pattern;
}

// Compares whole lines byte for byte, so colours, padding, separators and quoting are all pinned
// at once.
TEST(FormatTextLineTest, Lines) {
  struct Case {
    log::Entry entry;
    std::string want;
  };
  // One space follows the message column and each field brings its own leading space, so two
  // spaces precede the first key and a line without fields ends in a space. The 50-character
  // message is neither cut nor padded. "température" has 11 characters in 12 bytes and takes
  // Pad(33), which shows that characters are counted.
  const std::vector<Case> cases = {
      {MakeEntry(log::Level::kInfo, "ten chars!", {{"a", "b"}}),
       "\x1b[36mINFO\x1b[0m[2023-04-05T13:45:01.123] ten chars!" + Pad(34) + " " +
           " \x1b[36ma\x1b[0m=b\n"},
      // Fields sorted by key; bare, empty and quoted values; one newline of
      // the message dropped.
      {MakeEntry(log::Level::kError, "failed\n",
                 {{"z", "1"},
                  {"error", "client: boom"},
                  {"empty", ""},
                  {"path", "/a/b@c^d+e_f.g-h"},
                  {"quote", "say \"hi\"\n\tnow\\"}}),
       "\x1b[31mERRO\x1b[0m[2023-04-05T13:45:01.123] failed" + Pad(38) + " " +
           " \x1b[31mempty\x1b[0m=" + " \x1b[31merror\x1b[0m=\"client: boom\"" +
           " \x1b[31mpath\x1b[0m=/a/b@c^d+e_f.g-h" +
           " \x1b[31mquote\x1b[0m=\"say \\\"hi\\\"\\n\\tnow\\\\\"" + " \x1b[31mz\x1b[0m=1\n"},
      // Trailing zeros of the fraction dropped, a zero fraction with its point.
      {MakeEntry(log::Level::kWarn, "w", {}, kTime - 23ms),
       "\x1b[33mWARN\x1b[0m[2023-04-05T13:45:01.1] w" + Pad(43) + " \n"},
      {MakeEntry(log::Level::kDebug, "d", {}, kTime - 123ms),
       "\x1b[37mDEBU\x1b[0m[2023-04-05T13:45:01] d" + Pad(43) + " \n"},
      {MakeEntry(log::Level::kTrace, std::string(50, 'm'), {{"k", "v"}}),
       "\x1b[37mTRAC\x1b[0m[2023-04-05T13:45:01.123] " + std::string(50, 'm') + " " +
           " \x1b[37mk\x1b[0m=v\n"},
      // Width counts characters, not bytes; non-ASCII values are quoted as is.
      {MakeEntry(log::Level::kFatal, "température", {{"unit", "°C"}}),
       "\x1b[31mFATA\x1b[0m[2023-04-05T13:45:01.123] température" + Pad(33) + " " +
           " \x1b[31munit\x1b[0m=\"°C\"\n"},
      {MakeEntry(log::Level::kPanic, "p", {{"ctl", std::string("a\x01") + "\xff"}}),
       "\x1b[31mPANI\x1b[0m[2023-04-05T13:45:01.123] p" + Pad(43) + " " +
           " \x1b[31mctl\x1b[0m=\"a\\x01\\xff\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTextLine(c.entry, kOffset), c.want) << c.entry.message;
  }
  // Dates change with the offset.
  EXPECT_THAT(FormatTextLine(MakeEntry(log::Level::kInfo, "x"), -12h),
              HasSubstr("[2023-04-04T23:45:01.123]"));
}

// Compares whole lines as text rather than parsed JSON, because parsing would hide the key order
// and the escaping.
TEST(FormatJsonLineTest, Lines) {
  struct Case {
    log::Entry entry;
    std::string want;
  };
  // The second case mixes three key rules. The field "msg" becomes "fields.msg" and sorts between
  // "count" and "level"; "Level" differs in case from the fixed key, so it keeps its name and
  // sorts first, as capitals precede small letters in ASCII. The newline that ends the message
  // stays here as \n, whereas the text format drops it.
  const std::vector<Case> cases = {
      {MakeEntry(log::Level::kWarn, "a <b> & c", {{"topic", "pt:j1/mt:evt"}, {"error", "x"}}),
       R"({"error":"x","level":"warning","msg":"a \u003cb\u003e \u0026 c",)"
       R"("time":"2023-04-05 13:45:01.123","topic":"pt:j1/mt:evt"})"
       "\n"},
      // Numbers and booleans unquoted; fields named like the fixed keys kept.
      {MakeEntry(log::Level::kInfo, "m\n",
                 {{"count", 3}, {"ok", true}, {"msg", "mine"}, {"Level", "x"}}, kTime - 123ms),
       R"({"Level":"x","count":3,"fields.msg":"mine","level":"info","msg":"m\n",)"
       R"("ok":true,"time":"2023-04-05 13:45:01"})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatJsonLine(c.entry, kOffset), c.want) << c.entry.message;
  }
  // Info and warn are pinned by the exact lines above, warn with its own spelling "warning"; the
  // other levels must print as log::LevelName gives them.
  for (auto level : {log::Level::kPanic, log::Level::kFatal, log::Level::kError, log::Level::kDebug,
                     log::Level::kTrace}) {
    auto j = nlohmann::json::parse(FormatJsonLine(MakeEntry(level, "x"), kOffset));
    EXPECT_EQ(j["level"], std::string(log::LevelName(level)));
  }
}

// Checks two functions on the same names: LevelOrDebug hides a bad name behind debug, while
// log::ParseLevel reports it.
TEST(LevelTest, NamesParseInAnyCase) {
  struct Case {
    const char* name;
    log::Level level;  // what InitializeLogger sets
    bool parses;
  };
  // "debug" and "verbose" both end up at debug, so the `parses` column is what tells a real match
  // from the fallback. The row " info" shows that blanks are not trimmed.
  for (const Case& c : std::vector<Case>{
           {"panic", log::Level::kPanic, true},
           {"FATAL", log::Level::kFatal, true},
           {"Error", log::Level::kError, true},
           {"warn", log::Level::kWarn, true},
           {"WARNING", log::Level::kWarn, true},
           {"info", log::Level::kInfo, true},
           {"debug", log::Level::kDebug, true},
           {"tRaCe", log::Level::kTrace, true},
           {"verbose", log::Level::kDebug, false},
           {"", log::Level::kDebug, false},
           {" info", log::Level::kDebug, false},
       }) {
    EXPECT_EQ(LevelOrDebug(c.name), c.level) << c.name;
    Result<log::Level> parsed = log::ParseLevel(c.name);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.name;
    if (!parsed) {
      // The error quotes the name exactly as given, so an empty name still shows up as a pair of
      // quotes.
      EXPECT_EQ(parsed.error().Text(), std::string("not a valid log level: \"") + c.name + "\"");
    }
  }
}

// reset_ is constructed before the test body runs, so it records the level from before
// InitializeLogger. Its destructor also runs when an ASSERT leaves the body early, so one failed
// case does not leak its logger into the next.
class InitializeLoggerTest : public ::testing::Test {
 protected:
  LoggerReset reset_;
  testutil::TempDir dir_;
};

TEST_F(InitializeLoggerTest, FormatSelection) {
  struct Case {
    const char* format;
    bool json;
  };
  for (const Case& c :
       {Case{"json", true}, Case{"JSON", false}, Case{"text", false}, Case{"", false}}) {
    // A file per format keeps the cases apart; with a shared one, appending would break the count
    // of one line below.
    const std::string file = dir_.File(std::string("f-") + c.format + ".log");
    InitializeLogger(file, "info", c.format);
    log::Info("hello", {{"k", "v"}});
    // Lies below the configured info level, so the single line expected below also proves the
    // filtering.
    log::Debug("hidden");
    // Takes the file sink away before the test reads the file.
    log::SetSink(nullptr);
    auto lines = Lines(ReadAll(file));
    ASSERT_THAT(lines, SizeIs(1)) << c.format;
    if (c.json) {
      auto j = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(j["msg"], "hello");
      EXPECT_EQ(j["level"], "info");
      EXPECT_EQ(j["k"], "v");
      // The time comes from the real clock, so just its shape is checked. The fraction is optional
      // and cannot end in 0, because trailing zeros are dropped: .12 matches and .120 does not.
      EXPECT_TRUE(FullMatch(j["time"].get<std::string>(),
                            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])?)"));
    } else {
      // The 41 blanks after "hello" are 39 of padding (44 - 5), the separator, and the leading
      // space of the field.
      EXPECT_TRUE(FullMatch(lines[0],
                            "\x1b\\[36mINFO\x1b\\[0m\\[[-0-9T:.]+\\] hello {41}"
                            "\x1b\\[36mk\x1b\\[0m=v"));
    }
  }
}

// The calls follow one another without a reset, so the second also shows that an unknown name
// replaces the earlier warn level with debug instead of leaving it.
TEST_F(InitializeLoggerTest, LevelFromName) {
  InitializeLogger("", "WARNING", "text");
  EXPECT_EQ(log::GetLevel(), log::Level::kWarn);
  InitializeLogger("", "verbose", "text");
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  InitializeLogger("", "Trace", "text");
  EXPECT_EQ(log::GetLevel(), log::Level::kTrace);
}

TEST_F(InitializeLoggerTest, EmptyPathWritesToStandardError) {
  const std::string cwd = std::filesystem::current_path().string();
  // Moves into the empty test directory, so that a file created under a relative name would be
  // noticed by the last check. The working directory belongs to the whole process and is put back
  // before the checks that may return early.
  ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
  // The capture keeps its file in a temporary directory of its own, so it does not appear in dir_.
  StderrCapture capture;
  InitializeLogger("", "info", "json");
  log::Info("to stderr");
  capture.Restore();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  auto lines = Lines(capture.Text());
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "to stderr");
  EXPECT_THAT(DirNames(dir_.Path()), ElementsAre()) << "no file is made";
}

TEST_F(InitializeLoggerTest, WriteFailuresGoToStandardError) {
  // A regular file in the place of a directory makes stat fail with ENOTDIR rather than ENOENT, so
  // RotatingFile reports the error instead of trying to create the log.
  dir_.WriteFile("not-a-dir", "");
  const std::string bad = dir_.File("not-a-dir/app.log");
  const std::string good = dir_.File("app.log");
  LoggerOptions options;
  options.file.max_size = 300;
  StderrCapture capture;
  InitializeLogger(bad, "info", "json", options);
  log::Info("lost");
  InitializeLogger(good, "info", "json", options);
  // The message alone fills the limit of 300 and the JSON around it pushes the line over. The
  // exact length depends on the printed time, hence the pattern 3[0-9][0-9] below.
  log::Info(std::string(300, 'x'));
  log::Info("kept");
  capture.Restore();
  auto errors = Lines(capture.Text());
  ASSERT_THAT(errors, SizeIs(2)) << capture.Text();
  EXPECT_EQ(errors[0], "Failed to write to log, error getting log file info: stat " + bad +
                           ": not a directory");
  EXPECT_TRUE(FullMatch(errors[1],
                        "Failed to write to log, write length 3[0-9][0-9] exceeds maximum file "
                        "size 300"));
  // The sink is still attached here: RotatingFile hands its data straight to ::write, so the entry
  // can be read without closing the file first.
  auto lines = Lines(ReadAll(good));
  ASSERT_THAT(lines, SizeIs(1)) << "the entry larger than the maximum is not written";
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "kept");
}

// Has the same shape as the stamp that IsRotationTime accepts, between the base name and the
// extension.
const char kRotatedPattern[] = R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)";

TEST_F(InitializeLoggerTest, RotatesPastTheSizeLimit) {
  const std::string file = dir_.File("logs/app.log");
  LoggerOptions options;
  options.file.max_size = 2000;
  // The clock is asked once for each file moved aside, so this counts the rotations and makes
  // every rotated name distinct.
  std::atomic<int64_t> tick{0};
  options.file.clock = [&] {
    return TimePoint(std::chrono::sys_days{std::chrono::year{2023} / 4 / 5} + 11h +
                     std::chrono::milliseconds(++tick));
  };
  InitializeLogger(file, "info", "text", options);
  log::Info("first");
  // The file is new, so it has the default mode. The change to 0640 that follows makes an
  // inherited mode distinguishable from that default.
  EXPECT_EQ(ModeOf(file), 0644u);
  ::chmod(file.c_str(), 0640);

  int written = 1;
  // Lines are about 100 bytes long, so some 20 fit into 2000 bytes and the 199 entries force
  // around nine rotations, well past the two files kept.
  for (; written < 200; ++written) log::Info("entry", {{"n", written}});
  log::SetSink(nullptr);

  auto names = DirNames(dir_.File("logs"));
  // '-' sorts before '.', so the rotated names come first, oldest to newest, and app.log is last.
  ASSERT_THAT(names, SizeIs(3)) << "the current file and two rotated ones";
  EXPECT_EQ(names[2], "app.log");
  EXPECT_TRUE(FullMatch(names[0], kRotatedPattern));
  EXPECT_TRUE(FullMatch(names[1], kRotatedPattern));
  EXPECT_GT(tick.load(), 2) << "older rotated files were deleted";
  // The last tick handed out belongs to the newest rotation: after nine rotations the name ends in
  // .009.log.
  EXPECT_EQ(names[1], fmt::format("app-2023-04-05T11-00-00.{:03}.log", tick.load()))
      << "the newest rotation is kept";
  for (const auto& name : names) {
    const std::string path = dir_.File("logs/" + name);
    EXPECT_LE(std::filesystem::file_size(path), 2000u) << name;
    EXPECT_EQ(ModeOf(path), 0640u) << name << " keeps the mode of the first file";
    for (const auto& line : Lines(ReadAll(path))) {
      // The second alternative admits the entry "first", which has no field n, should its file
      // still be there. A line cut in two by a rotation would match neither.
      EXPECT_TRUE(
          FullMatch(line, "\x1b\\[36mINFO\x1b\\[0m\\[.* \x1b\\[36mn\x1b\\[0m=[0-9]+|.*first.*"))
          << "whole lines only";
    }
  }
  // The last entry has n = 199 and must be in the current file, not in a rotated one.
  EXPECT_THAT(ReadAll(file), HasSubstr("=199\n"));
}

// Several threads log while another keeps changing the level: every entry at a
// level that all settings let through arrives whole, on a line of its own.
TEST_F(InitializeLoggerTest, LevelChangesWhileThreadsLog) {
  const std::string file = dir_.File("app.log");
  LoggerOptions options;
  // 64 MiB is far more than the test writes, so nothing rotates and all entries can be counted in
  // one file.
  options.file.max_size = 64 << 20;
  InitializeLogger(file, "info", "json", options);
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Error passes at all four levels, while debug passes just at debug and trace.
    const log::Level levels[] = {log::Level::kDebug, log::Level::kWarn, log::Level::kTrace,
                                 log::Level::kError};
    for (int i = 0; !done.load(); ++i) log::SetLevel(levels[i % 4]);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        log::Error("always", {{"thread", t}, {"i", i}});
        log::Debug("sometimes", {{"thread", t}});
      }
    });
  }
  // The loggers are joined before `done` is set, so the level keeps changing for as long as they
  // log.
  for (auto& t : loggers) t.join();
  done = true;
  changer.join();
  log::SetSink(nullptr);

  int always = 0;
  for (const auto& line : Lines(ReadAll(file))) {
    // With exceptions off, a line that is not valid JSON comes back as a discarded value, which is
    // how torn or interleaved writes would show.
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << line;
    // How many "sometimes" entries get through depends on timing, so they are checked for being
    // whole but not counted.
    if (j["msg"] == "always") ++always;
  }
  EXPECT_EQ(always, kThreads * kEntries);
}

}  // namespace
}  // namespace kelvo::bootstrap
