/*
 * Drives the process-wide logger through its calls and compares what reaches the output with the
 * expected text. The fixture sends the output to a file of its own for the length of a test, then
 * puts standard error and INFO back, because destination and level are global and would leak into
 * the next test. Tests of exiting and panicking run without the fixture and look at standard error
 * instead. Most expectations are regexes, as the time and the process id vary.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"

namespace qx::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes that run side by side out of each other's
  // directory; remove_all clears what an earlier run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qxlog_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "qx-docpulse_7.log").string();
    ASSERT_TRUE(UseLogfile(path_, nullptr, runtime::RealClock()).ok());
  }
  // The writer is dropped before its directory is deleted. INFO is also the level the logger
  // starts with, and tests that set none count on it.
  void TearDown() override {
    UseStderr();
    SetLevel(INFO);
    fs::remove_all(dir_);
  }
  // Reads the file while the logger still has it open, so a line must have reached the file by the
  // time the logging call returns. Line feeds are stripped.
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
  std::string path_;
};

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kPid = "pid\\[" + std::to_string(::getpid()) + "\\] ";

// The configured level, not the line's own, picks the prefix: a warning shows the pid at INFO but
// not at WARN. In the Print row the one blank falls between 1 and 2, the only neighbours that are
// both not texts, hence "a1 2b".
TEST_F(LogTest, LineFormsPerLevel) {
  struct Case {
    int level;
    std::function<void()> log;
    std::string want;  // regex after the time stamp; empty: nothing logged
  } cases[] = {
      {INFO, [] { Println("hello", 42, "x"); }, "\\[INFO\\] " + kPid + "hello 42 x"},
      {INFO, [] { Println("alone"); }, "\\[INFO\\] " + kPid + "alone"},
      {INFO, [] { Warn(std::string("one string")); }, "\\[WARN\\] " + kPid + "one string"},
      {INFO, [] { Println(7); }, "\\[INFO\\] " + kPid + "7"},
      {INFO,
       [] {
         std::string v = "a variable";
         Println(v);  // a call, not the declaration of a variable
       },
       "\\[INFO\\] " + kPid + "a variable"},
      {INFO, [] { Print("a", 1, 2, "b"); }, "\\[INFO\\] " + kPid + "a1 2b"},
      {INFO, [] { Printf("n={} q={}", 3, gofmt::Quote("x")); },
       "\\[INFO\\] " + kPid + "n=3 q=\"x\""},
      {INFO, [] { Warnln("careful"); }, "\\[WARN\\] " + kPid + "careful"},
      {INFO, [] { Debugln("hidden"); }, ""},
      {WARN, [] { Warnf("w {}", 1); }, "\\[WARN\\] w 1"},
      {WARN, [] { Println("hidden"); }, ""},
      {DEBUG, [] { Debugf("d {}", 2); }, "\\[DEBUG\\] " + kPid + "d 2"},
      {VERBOSE, [] { Writeln(VERBOSE, "v"); }, "\\[VERBOSE\\] " + kPid + "v"},
      {VERBOSE, [] { Writef(DEBUG, "no"); }, ""},
      {ERROR, [] { Write(ERROR, "e"); }, "\\[ERROR\\] e"},
      {DISABLED, [] { Warnln("nothing"); }, ""},
      {INFO, [] { Printf("ends with newline\n"); }, "\\[INFO\\] " + kPid + "ends with newline"},
  };
  for (const auto& c : cases) {
    // Leaves only this case's output in the file. It relies on the writer appending at the current
    // end: one that kept its own offset would leave zero bytes before the line.
    fs::resize_file(path_, 0);
    SetLevel(c.level);
    c.log();
    auto lines = Lines();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.want;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.want;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + c.want))) << lines[0];
  }
}

// Text from outside (a server's error message, a file name) cannot forge a line of its own
// nor hide one: every control character but the tab is escaped as Go writes it, and only the
// message's own final line feed ends the line.
TEST_F(LogTest, ControlCharactersAreEscapedOneEventOneLine) {
  // The length 20 in the "nul" row keeps the embedded zero byte, at which a plain literal would
  // stop. The cut-off rows put a line feed where a continuation byte belongs: it must still be
  // escaped, while the stray bytes before it stay. \xe2\x80\xa7 lies just below the line separator
  // \xe2\x80\xa8 and so is kept.
  struct Case {
    std::string message;
    std::string want;  // after the prefix
  } cases[] = {
      {"err: boom\n2030/01/01 00:00:00 [FATAL] pid[1] forged",
       "err: boom\\n2030/01/01 00:00:00 [FATAL] pid[1] forged"},
      {"ends once\n", "ends once"},
      {"ends twice\n\n", "ends twice\\n"},
      {"cr\rlf", "cr\\rlf"},
      {std::string("nul\0and esc\x1b[2J del\x7f", 20), "nul\\x00and esc\\x1b[2J del\\x7f"},
      {"bell\a bs\b ff\f vt\v \x01", "bell\\a bs\\b ff\\f vt\\v \\x01"},
      {"tab\tkept, back\\slash kept", "tab\tkept, back\\slash kept"},
      {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9",
       "nel\\u0085 csi\\u009b ls\\u2028 ps\\u2029"},
      {"cut off \xc2\n and \xe2\x80\n end", "cut off \xc2\\n and \xe2\x80\\n end"},
      {"utf-8 \xc3\xa9\xe2\x80\xa7\xe2\x82\xac kept, a lone \xc2",
       "utf-8 \xc3\xa9\xe2\x80\xa7\xe2\x82\xac kept, a lone \xc2"},
  };
  for (const auto& c : cases) {
    fs::resize_file(path_, 0);
    Printf("{}", c.message);
    // Read whole and in binary, since getline would hide whether the final line feed is there.
    std::ifstream in(path_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string prefix = "[INFO] pid[" + std::to_string(::getpid()) + "] ";
    // Guards the substr below, which throws when the text is shorter than the 20 characters of the
    // stamp.
    ASSERT_GT(text.size(), 20u + prefix.size());
    EXPECT_EQ(text.substr(20), prefix + c.want + "\n") << c.message;
  }
}

// A stack written by the agent itself keeps one frame a line; the message before it is
// escaped all the same.
TEST_F(LogTest, StackFramesKeepTheirLines) {
  // The stack follows the message with nothing in between, so the first frame shares the message's
  // line. Its closing line feed ends the second line and adds no third.
  internal::OutputWithStack(FATAL, "PANIC: bad\ninput ", "\tframe one\n\tframe\x1b two\n",
                            Loc{"x.cpp", 1}, true);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Four backslashes here are two in the regex, which match the single one that the escaped line
  // feed shows.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(kStamp + "\\[FATAL\\] " + kPid + "PANIC: bad\\\\ninput \tframe one")))
      << lines[0];
  EXPECT_EQ(lines[1], "\tframe\\x1b two");
}

TEST_F(LogTest, SourceLevelAddsFileAndLineAndLogsAsDebug) {
  SetLevel(SOURCE);
  EXPECT_EQ(GetLevel(), DEBUG);
  EXPECT_TRUE(SourceLocationOn());
  // The expected numbers are counted from here, so the two logging calls must stay on the two
  // lines right after this one.
  const int line = __LINE__ + 1;
  Debugln("where");  // a lone text operand keeps the caller's location
  Printf("fmt {}", 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(kStamp + "log_test.cpp:" + std::to_string(line) +
                                            ": \\[DEBUG\\] " + kPid + "where")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(kStamp + "log_test.cpp:" + std::to_string(line + 1) +
                                            ": \\[INFO\\] " + kPid + "fmt 1")))
      << lines[1];
  // The threshold is DEBUG before and after; what changes is the separate source flag, which any
  // level but SOURCE turns off.
  SetLevel(DEBUG);
  EXPECT_FALSE(SourceLocationOn());
}

TEST_F(LogTest, SetLevelClamps) {
  SetLevel(-3);
  EXPECT_EQ(GetLevel(), DISABLED);
  // 99 is clamped to SOURCE, which is stored as DEBUG with the source flag on.
  SetLevel(99);
  EXPECT_EQ(GetLevel(), DEBUG);
  EXPECT_TRUE(SourceLocationOn());
}

TEST(LogNamesTest, LevelNames) {
  EXPECT_EQ(LevelName(0), "DISABLED");
  EXPECT_EQ(LevelName(7), "SOURCE");
  EXPECT_THROW(LevelName(8), runtime::PanicError);
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 500;
  {
    // The threads live in an inner block, so they are gone before the file is read; the exact
    // count of 8 * 500 = 4000 lines depends on that.
    std::vector<runtime::Thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back("logger", [t] {
        for (int i = 0; i < kLines; ++i)
          Printf("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex re(kStamp + "\\[INFO\\] " + kPid + "thread \\d line \\d+ x{100}");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

TEST_F(LogTest, UseLogfileErrorKeepsOutput) {
  // The parent directory does not exist, so opening fails, and UseLogfile returns before it
  // touches the current writer. The next line must therefore land in the fixture's file.
  EXPECT_FALSE(
      UseLogfile((dir_ / "missing" / "x.log").string(), nullptr, runtime::RealClock()).ok());
  Println("still here");
  EXPECT_EQ(Lines().size(), 1u);
}

// The local "YYYY/MM/DD HH:MM:SS " of a time.
std::string LocalStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Lines written just after a whole second carry that second, not the one before. Each line is
// written right after the precise clock has crossed into a new second.
TEST_F(LogTest, LinesCarryTheSecondTheyAreWrittenIn) {
  constexpr int kSeconds = 3;
  std::vector<std::pair<std::string, std::string>> bounds;  // stamps read before and after
  for (int i = 0; i < kSeconds; ++i) {
    const auto start = runtime::RealClock().Now();
    // The added microsecond makes the target lie after start even when start falls exactly on a
    // whole second, so the loop below crosses a boundary every time.
    const auto next = std::chrono::ceil<std::chrono::seconds>(start + std::chrono::microseconds(1));
    auto before = start;
    while ((before = runtime::RealClock().Now()) < next) std::this_thread::yield();
    Println("just after a whole second");
    // The line was stamped between these two readings, so its second may be neither before the
    // first nor after the last, even if the thread was held up in between.
    bounds.emplace_back(LocalStamp(before), LocalStamp(runtime::RealClock().Now()));
  }
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kSeconds));
  for (int i = 0; i < kSeconds; ++i) {
    const std::string stamp = lines[i].substr(0, bounds[i].first.size());
    // Stamps have fixed width and run from year to second, so comparing them as text compares them
    // in time.
    EXPECT_GE(stamp, bounds[i].first) << lines[i];
    EXPECT_LE(stamp, bounds[i].second) << lines[i];
  }
}

TEST(LogDeathTest, FatalExitsWithOneEvenWhenDisabled) {
  // This style runs the death statement in a freshly started copy of the test program, so the
  // level set to DISABLED below does not reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalln("host-id flag required."), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required.");
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalf("quiet {}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(LogPanicTest, PanicLogsAtErrorAndAboveAndAlwaysThrows) {
  testing::internal::CaptureStderr();
  // The message carries the FATAL tag but is logged only from ERROR up, so at this level the panic
  // throws without a line.
  SetLevel(FATAL);
  EXPECT_THROW(Panicf("bad {}", 1), runtime::PanicError);
  SetLevel(ERROR);
  try {
    Panicln("worse");
  } catch (const runtime::PanicError& e) {
    // The exception carries the joined text as it is, with the line feed that Panicln adds.
    EXPECT_STREQ(e.what(), "worse\n");
  }
  std::string err = testing::internal::GetCapturedStderr();
  SetLevel(INFO);
  EXPECT_EQ(err.find("bad 1"), std::string::npos);
  // No pid stands between tag and message, as ERROR is below INFO.
  EXPECT_NE(err.find("[FATAL] worse"), std::string::npos) << err;
}

}  // namespace
}  // namespace qx::log
