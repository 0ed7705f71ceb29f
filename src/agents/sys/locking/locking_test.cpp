/*
 * Runs the process lock against real files under a temporary directory that is removed before and
 * after each test. A lock taken by the test process itself lasts until that process ends. Attempts
 * that must compete with it, or must leave no lock behind, therefore run in a forked child whose
 * exit status carries the result. The remaining tests put obstacles at the lock's path and check
 * the error text or the exit.
 */
#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qx::locking {
namespace {

namespace fs = std::filesystem;

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qxlock_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Runs LockProcess in a child process; its exit status tells the result (0 locked,
  // 5 "Cannot lock file", 6 another error).
  int LockInChild(const std::string& dir, const std::string& name) {
    // The child inherits the parent's open lock file, but LockProcess opens the name afresh, and
    // flock treats separate opens as rivals even between related processes. A lock the child wins
    // is released when it exits.
    pid_t pid = fork();
    if (pid == 0) {
      auto st = LockProcess(dir, name);
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // runner.
      _exit(st.ok() ? 0 : st.error().message() == kCannotLock ? 5 : 6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path dir_;
};

TEST_F(LockingTest, SecondHolderIsRefusedOtherNamesAreNot) {
  const std::string dir = (dir_ / "nested" / "locks").string();
  ASSERT_TRUE(LockProcess(dir, "qx-docpulse_7").ok());
  EXPECT_TRUE(fs::exists(dir + "/qx-docpulse_7"));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(LockInChild(dir, "qx-docpulse_7"), 5) << "held by this process";
  EXPECT_EQ(LockInChild(dir, "qx-docpulse_8"), 0) << "another host id";
}

TEST_F(LockingTest, MissingDirectoriesAre0755ExistingOnesKeepTheirMode) {
  // With the umask cleared, the mode given to mkdir reaches the disk unchanged, whatever the
  // environment's umask.
  const mode_t old_umask = ::umask(0);
  // The empty last component makes the path end in "b/". MkdirAll strips that slash before it
  // looks for the parent, which would otherwise come out as b itself.
  const std::string made = (dir_ / "a" / "b" / "").string();  // a trailing slash too
  ASSERT_TRUE(LockProcess(made, "qx-docpulse_1").ok());
  for (const fs::path& p : {dir_, dir_ / "a", dir_ / "a" / "b"}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0755)) << p;
  }
  // The directory names carry the mode in decimal: 0700 gives "existing-448".
  for (const mode_t mode : {01777, 0700, 02775}) {
    const fs::path d = dir_ / ("existing-" + std::to_string(mode));
    fs::create_directory(d);
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    EXPECT_EQ(LockInChild(d.string(), "qx-docpulse_2"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask 07777 keeps the sticky and set-group-id bits in the comparison, so losing one of
    // them fails the test too.
    EXPECT_EQ(st.st_mode & 07777, mode) << d;
  }
  ::umask(old_umask);
}

TEST_F(LockingTest, OtherFailuresCarryTheSystemError) {
  fs::create_directories(dir_);
  fs::create_directory(dir_ / "qx-docpulse_9");  // a directory where the file should be
  auto st = LockProcess(dir_.string(), "qx-docpulse_9");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message(), kCannotLock);
  EXPECT_NE(st.error().message().find("qx-docpulse_9"), std::string::npos) << st.error().message();
}

// The lock directory may be writable by other accounts: what is planted at the lock's name is
// refused with an error naming the path, and never creates or takes a file elsewhere.
TEST_F(LockingTest, WhatIsPlantedAtTheNameIsRefused) {
  fs::create_directories(dir_);
  const std::string path = (dir_ / "qx-docpulse_3").string();
  const std::string target = (dir_ / "elsewhere").string();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  };
  // An ASSERT inside a plant function leaves only that function, not the test.
  const std::vector<Case> cases = {
      {"a link to nothing", [&] { fs::create_symlink(target, path); },
       "open " + path + ": too many levels of symbolic links"},
      {"a link to a file",
       [&] {
         std::ofstream(target) << "x";
         fs::create_symlink(target, path);
       },
       "open " + path + ": too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
       "open " + path + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a link deletes the link and not its target, so the target is removed separately.
    fs::remove(path);
    fs::remove(target);
    c.plant();
    // Both ends held open, so that an open that waits for a writer would not hang the test.
    const int fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    auto st = LockProcess(dir_.string(), "qx-docpulse_3");
    // For the two link cases O_NOFOLLOW makes the helper open fail, and there is nothing to close.
    if (fifo >= 0) ::close(fifo);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.reason);
    // Only the second case creates the target itself; in the others its presence would mean that
    // the open had followed the link.
    EXPECT_EQ(fs::exists(target), std::string(c.what) == "a link to a file") << "target created";
  }
}

TEST_F(LockingTest, UncreatableDirectoryIsFatal) {
  fs::create_directories(dir_);
  std::ofstream((dir_ / "file").string()) << "x";
  // The parent is a plain file, so MkdirAll stops there with ENOTDIR.
  const std::string bad = (dir_ / "file" / "sub").string();
  EXPECT_EXIT((void)LockProcess(bad, "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + bad + "\\)");
}

}  // namespace
}  // namespace qx::locking
