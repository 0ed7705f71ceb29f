/*
 * Exercises size rotation, backup listing and trimming, and refusal of planted names against a
 * real directory under the system's temporary path. The fixture gives each test its own empty
 * directory and a manual clock fixed at noon, so backup suffixes can be written out literally.
 * Tests usually seed old backups first, open a writer, then write twice with a small limit: the
 * first write fills the new file and the second triggers the rotation. Results are read back from
 * the file system or from the writer's own listing.
 */
#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "core/runtime/unique_handle.h"

namespace qx::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-01-01 12:00:00 UTC
const runtime::Time kNoon{std::chrono::seconds(1704110400)};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("qxlogfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run that had the same process id would add files to the exact
    // listings compared below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    name_ = (dir_ / "qx-docpulse_7.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The writer keeps a reference to clock_, so it must not outlive the fixture; advancing clock_
  // changes the suffix of the next rotation.
  std::unique_ptr<LogFileWriter> Open(Options o) {
    auto w = New(name_, o, clock_);
    EXPECT_TRUE(w.ok());
    return std::move(*w);
  }
  // Directory iteration has no defined order, hence the sort before comparing with literal lists.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // writer looks. Finding "old" later proves that a backup was not replaced.
  void Touch(const std::string& n) { std::ofstream((dir_ / n).string()) << "old"; }

  fs::path dir_;
  std::string name_;
  runtime::ManualClock clock_{kNoon};
};

// The limit is inclusive: 990 + 10 = 1000 stays in the file, while 1000 + 20 = 1020 passes it, so
// the full file moves aside first and the new one holds just the 20 bytes.
TEST_F(LogFileTest, RotatesOnlyWhenTheWriteWouldPassMaxSize) {
  auto w = Open({.MaxSize = 1000});
  ASSERT_TRUE(w->Write(std::string(990, 'a')).ok());
  ASSERT_TRUE(w->Write(std::string(10, 'b')).ok()) << "exactly full is allowed";
  EXPECT_EQ(fs::file_size(name_), 1000u);
  ASSERT_TRUE(w->Write(std::string(20, 'c')).ok());
  EXPECT_EQ(fs::file_size(name_), 20u);
  EXPECT_EQ(fs::file_size(name_ + ".20240101.1200"), 1000u);
}

// With 8-byte writes and a limit of 10, every write after the first rotates (8 + 8 = 16), so four
// writes leave three backups. The first has no index, the next two get 1 and 2, and a new minute
// starts again without one.
TEST_F(LogFileTest, SameMinuteBackupsGetIndexes) {
  auto w = Open({.MaxSize = 10});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"qx-docpulse_7.log", "qx-docpulse_7.log.20240101.1200",
                                      "qx-docpulse_7.log.20240101.1200.1",
                                      "qx-docpulse_7.log.20240101.1200.2"}));
  clock_.Advance(1min);
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  EXPECT_TRUE(fs::exists(name_ + ".20240101.1201"));
}

TEST_F(LogFileTest, NeverOverwritesAnExistingBackup) {
  Touch("qx-docpulse_7.log.20240101.1200");
  Touch("qx-docpulse_7.log.20240101.1200.1");
  // A writer that has not listed the backups yet starts from the newest one on disk, and a
  // name that appears meanwhile is passed over.
  auto w = Open({.MaxSize = 10});
  // Backups are listed at the first rotation, not on opening, so this file is already the newest
  // one found and numbering goes on from 2 to 3.
  Touch("qx-docpulse_7.log.20240101.1200.2");
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  ASSERT_TRUE(w->Write(std::string(8, 'y')).ok());
  std::ifstream in(name_ + ".20240101.1200.2");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
  EXPECT_TRUE(fs::exists(name_ + ".20240101.1200.3"));
}

// Trimming happens before the move and leaves MaxBackups - 1 files: of five, 0000 is unlinked, and
// the file just rotated makes it five again.
TEST_F(LogFileTest, KeepsMaxBackups) {
  for (int m = 0; m < 5; ++m) Touch("qx-docpulse_7.log.20231231.000" + std::to_string(m));
  Touch("qx-docpulse_7.log.20231231.0000.x1");  // not a backup name: neither counted nor removed
  auto w = Open({.MaxSize = 10, .MaxBackups = 5});
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  auto backups = w->Backups();
  ASSERT_EQ(backups.size(), 5u);
  EXPECT_EQ(backups.front().ts, "20240101.1200");
  EXPECT_EQ(backups.back().ts, "20231231.0001") << "the oldest went";
  EXPECT_TRUE(fs::exists(dir_ / "qx-docpulse_7.log.20231231.0000.x1"));
}

// Names planted in a shared log directory that look like newer backups are not backups:
// counting them would have the agent remove its real ones to make room.
TEST_F(LogFileTest, OnlyRegularFilesOfThisUserAreBackups) {
  // If the two planted names counted, there would be three backups, the limit would be reached,
  // and this one, the oldest, would be unlinked. With them skipped only one is found and nothing
  // is removed.
  Touch("qx-docpulse_7.log.20231231.0000");
  const std::string target = (dir_ / "target").string();
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "qx-docpulse_7.log.20991231.0000");
  ASSERT_EQ(::mkfifo((dir_ / "qx-docpulse_7.log.20991231.0001").c_str(), 0600), 0);
  auto w = Open({.MaxSize = 10, .MaxBackups = 3});
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  EXPECT_TRUE(fs::exists(dir_ / "qx-docpulse_7.log.20231231.0000")) << "a real backup went";
  ASSERT_EQ(w->Backups().size(), 2u);
  EXPECT_EQ(w->Backups().front().ts, "20240101.1200");
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
}

TEST_F(LogFileTest, TrimsBackupsWhateverTheWrittenFormOfTheirIndex) {
  // Newest first, these rank 0003, 0002, 0001.007, then the two 0000 forms, which tie at index 0.
  // A limit of 3 keeps two before the move, so the last three go, whichever way the tie falls.
  for (auto n : {"20231231.0000", "20231231.0000.0", "20231231.0001.007", "20231231.0002",
                 "20231231.0003"}) {
    Touch(std::string("qx-docpulse_7.log.") + n);
  }
  auto w = Open({.MaxSize = 10, .MaxBackups = 3});
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{
                         "qx-docpulse_7.log", "qx-docpulse_7.log.20231231.0002",
                         "qx-docpulse_7.log.20231231.0003", "qx-docpulse_7.log.20240101.1200"}));
  // An index too large to be a number is not a backup name.
  Touch("qx-docpulse_7.log.20231231.0004.99999999999999999999");
  EXPECT_EQ(w->Backups().size(), 3u);
}

// A limit below 1 skips trimming, so the five old files and the new backup all remain.
TEST_F(LogFileTest, MaxBackupsZeroKeepsAll) {
  for (int m = 0; m < 5; ++m) Touch("qx-docpulse_7.log.20231231.000" + std::to_string(m));
  auto w = Open({.MaxSize = 10, .MaxBackups = 0});
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  ASSERT_TRUE(w->Write(std::string(8, 'x')).ok());
  EXPECT_EQ(w->Backups().size(), 6u);
}

// The open descriptor would still accept writes to the unlinked file, where they would be lost;
// the check of the name before each write is what notices the removal.
TEST_F(LogFileTest, FileRemovedByAnotherProgramIsCreatedAnew) {
  auto w = Open({.MaxSize = 1000});
  ASSERT_TRUE(w->Write("first\n").ok());
  fs::remove(name_);
  ASSERT_TRUE(w->Write("second\n").ok());
  EXPECT_EQ(fs::file_size(name_), 7u);
  EXPECT_EQ(w->Backups().size(), 0u) << "no rotation";
}

// The log directory may be writable by other accounts: whatever is planted at the log's name,
// at start or in place of a vanished file, is refused with an error naming the path, and
// nothing is written through it.
TEST_F(LogFileTest, WhatIsPlantedAtTheNameIsRefused) {
  const std::string target = (dir_ / "target").string();
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a link to a file",
       [&] {
         std::ofstream(target) << "keep";
         fs::create_symlink(target, name_);
       },
       "too many levels of symbolic links"},
      {"a link to nothing", [&] { fs::create_symlink(target, name_); },
       "too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name_.c_str(), 0666), 0); }, "not a regular file"},
      {"a directory", [&] { fs::create_directory(name_); }, "is a directory"},
  };
  for (const bool reopen : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (reopen ? ", on reopening" : ", at start"));
      // The previous case may have left a directory or a link at the name, and the target must be
      // absent for the dangling link to dangle.
      fs::remove_all(name_);
      fs::remove(target);
      std::unique_ptr<LogFileWriter> w;
      if (reopen) {
        w = Open({});
        ASSERT_TRUE(w->Write("first\n").ok());
        fs::remove(name_);
      }
      c.plant();
      // A reader, so that an open that waits for one would not hang the test.
      runtime::UniqueFd reader(::open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
      std::optional<runtime::Error> err;
      if (reopen) {
        auto r = w->Write("second\n");
        if (!r.ok()) err = r.error();
      } else {
        auto n = New(name_, {}, clock_);
        if (!n.ok()) err = n.error();
      }
      ASSERT_TRUE(err.has_value()) << "not refused";
      EXPECT_EQ(err->message(), "open " + name_ + ": " + c.reason);
      // This also covers the dangling link: had the open created a file through it, the target
      // would now exist without "keep" and the comparison would fail.
      if (fs::exists(target)) {
        std::ifstream in(target);
        std::string s((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(s, "keep");
      }
    }
  }
}

TEST_F(LogFileTest, BackupListingOrderAndPattern) {
  // Three names are rejected: a date of seven digits, a trailing dot with no index, and a fifth
  // time digit where a dot must stand. Indexes compare as numbers, so 10 comes before 9, which a
  // text sort would reverse.
  for (auto n : {"20240101.1200", "20240101.1200.10", "20240101.1200.9", "20231231.2359",
                 "2024010.1200", "20240101.1200.", "20240101.12001"}) {
    Touch(std::string("qx-docpulse_7.log.") + n);
  }
  auto w = Open({});
  auto b = w->Backups();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].index, 10);
  EXPECT_EQ(b[1].index, 9);
  EXPECT_EQ(b[2].index, 0);
  EXPECT_EQ(b[3].ts, "20231231.2359");
}

// The body runs in a child process, so redirecting standard error leaves the test runner's own
// stream alone.
TEST_F(LogFileTest, CapturedStandardErrorFollowsRotation) {
  EXPECT_EXIT(
      {
        auto w = New(name_, {.MaxSize = 10, .CaptureStderr = true}, clock_);
        if (!w.ok()) _exit(2);
        (void)!::write(STDERR_FILENO, "one\n", 4);
        (void)(*w)->Write(std::string(9, 'x'));  // rotates: the backup holds "one" and the x's
        (void)!::write(STDERR_FILENO, "two\n", 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream cur(name_), old(name_ + ".20240101.1200");
  std::string c((std::istreambuf_iterator<char>(cur)), {}),
      o((std::istreambuf_iterator<char>(old)), {});
  // The captured 4 bytes count towards the size: 4 + 9 = 13 passes 10, so the file holding "one"
  // is moved before the x's are written, and "two" follows them into the new file.
  EXPECT_EQ(o, "one\n");
  EXPECT_EQ(c, std::string(9, 'x') + "two\n");
}

TEST_F(LogFileTest, CloseTwiceFails) {
  auto w = Open({});
  EXPECT_TRUE(w->Close().ok());
  EXPECT_FALSE(w->Close().ok());
}

// Opening creates the file but not its parent directory, so a missing parent is an error.
TEST_F(LogFileTest, OpenErrorIsReturned) {
  EXPECT_FALSE(New((dir_ / "no" / "such.log").string(), {}, runtime::RealClock()).ok());
}

// The umask is cleared so that the mode asked for is the mode seen; a umask of 077, for example,
// would turn 0640 into 0600.
TEST_F(LogFileTest, NewFileHasMode0640) {
  ::umask(0);
  auto w = Open({});
  EXPECT_EQ(fs::status(name_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace qx::logfile
