/*
 * Tests the agent's self-profiler through its public calls: refused options, snapshots of running
 * tasks, the pprof encoding, and the endless upload loop. The loop runs in a thread of its own on
 * a manual clock, so that intervals pass without real waiting. An upload callback that throws ends
 * it, and a OneShot tells the test thread that it is over. What the callback recorded is read only
 * after that signal, as both threads use it.
 */
#include "agents/prof/prof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agents/prof/pprof.h"
#include "core/gzip/gzip.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::prof {
namespace {

using namespace std::chrono_literals;

// A failed decompression gives an empty text, which the callers' checks on the content then
// report.
std::string Gunzip(const std::string& in) { return gzip::Decompress(in, 64 << 20).value_or(""); }

TEST(ProfTest, OptionErrors) {
  struct Case {
    std::string option, want;
  } cases[] = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/", "prof: bad duration in option 'cpu/': "},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
      {"block/1m",
       "prof: profile type 'block' in option 'block/1m' has no equivalent on this platform"},
      {"mutex/1m",
       "prof: profile type 'mutex' in option 'mutex/1m' has no equivalent on this platform"},
  };
  for (const auto& c : cases) {
    // Profile runs in the test's own thread here, so each option has to be refused before
    // profiling starts: an accepted one would keep the call from returning.
    auto err = Profile([](const std::string&, const std::string&) { return runtime::OkStatus(); },
                       c.option, runtime::RealClock());
    // Only the beginning is compared, since the message for 'cpu/' goes on with a reason that the
    // table leaves out.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << err.message();
  }
}

TEST(ProfTest, TasksProfileNamesTheRunningTasks) {
  runtime::OneShot release, started;
  runtime::Thread t("profiled-task", [&] {
    started.Raise();
    release.Wait();
  });
  // The snapshot lists running tasks, so it is taken between the two signals: after the task has
  // started and before it is let go.
  started.Wait();
  auto bytes = Snapshot("tasks");
  // Raised ahead of the assertions, because a failed ASSERT leaves the test at once and the task
  // would go on waiting.
  release.Raise();
  ASSERT_TRUE(bytes.ok());
  std::string proto = Gunzip(*bytes);
  ASSERT_FALSE(proto.empty()) << "gzip-compressed";
  EXPECT_NE(proto.find("profiled-task"), std::string::npos);
  EXPECT_NE(proto.find("tasks"), std::string::npos);
  ASSERT_TRUE(Snapshot("threadcreate").ok());
}

TEST(ProfTest, EncoderWritesTheProfileFields) {
  ProfileBuilder b({{"samples", "count"}});
  b.AddSample({{0x1234, "f"}, {0x5678, "g"}}, {3}, {{"k", "v"}});
  b.AddSample({{0x1234, "f"}}, {1});
  const std::string p = b.Encoded();
  // sample_type (field 1) first, then the samples (field 2); strings are interned once.
  ASSERT_GE(p.size(), 2u);
  // A protobuf field starts with its number shifted left by three, plus its wire type: field 1
  // with type 2 (length-delimited) gives 10.
  EXPECT_EQ(static_cast<unsigned char>(p[0]), (1 << 3) | 2);
  size_t first = p.find("samples");
  EXPECT_NE(first, std::string::npos);
  // A second search from just past the first match shows that the text is stored once.
  EXPECT_EQ(p.find("samples", first + 1), std::string::npos);
  EXPECT_EQ(Gunzip(b.Gzipped()), p);
}

// Thrown from the upload callback to leave Profile, which would carry on after a returned error.
struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

TEST(ProfTest, CpuProfilesAreUploadedEveryInterval) {
  runtime::ManualClock clock;
  std::atomic<int> uploads{0};
  std::string first;
  runtime::OneShot done;
  runtime::Thread t("profiler", [&] {
    try {
      Profile(
          [&](const std::string& kind, const std::string& bytes) {
            EXPECT_EQ(kind, "cpu");
            if (uploads == 0) first = bytes;
            // The count is raised before the test, so the second upload is counted and then ends
            // the loop; `first` was filled when the count was still 0.
            if (++uploads == 2) throw Stop();
            return runtime::OkStatus();
          },
          "cpu/30s", clock);
    } catch (const Stop&) {
    }
    done.Raise();
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "profile " + std::to_string(i + 1)));
    clock.Advance(30s);
  }
  // Measured on the real clock, so that a stuck profiler fails the test after ten seconds.
  ASSERT_TRUE(done.WaitFor(10s, runtime::RealClock()));
  EXPECT_EQ(uploads, 2);
  std::string proto = Gunzip(first);
  EXPECT_NE(proto.find("nanoseconds"), std::string::npos) << "a pprof profile of processor time";
}

TEST(ProfTest, CpuScratchFileIsPrivate) {
  // A profile file at a name anyone can guess in the temporary directory would let a link
  // planted there make the profiler overwrite what it points to.
  testsupport::TempDir tmp{"prof-tmpdir"};
  const std::string victim = tmp.Write("victim", "keep me");
  const std::string guessed = tmp.Path("qx-docpulse-cpu-" + std::to_string(::getpid()) + ".prof");
  ASSERT_EQ(::symlink(victim.c_str(), guessed.c_str()), 0);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv; from here on
  // `old_tmpdir` only tells whether the variable was set.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  runtime::ManualClock clock;
  std::vector<std::string> dirs;  // directories in the temporary directory during a profile
  mode_t scratch_mode = 0;
  runtime::OneShot done;
  runtime::Thread t("profiler", [&] {
    try {
      Profile(
          [&](const std::string&, const std::string&) -> runtime::Status {
            // The directory is listed from inside the upload, while the scratch directory still
            // exists; after Profile has ended it would be too late.
            for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
              struct stat st {};
              // lstat looks at the entry itself, so a link is not mistaken for what it points to.
              if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                dirs.push_back(e.path().filename().string());
                // The mask drops the file type and keeps the permission bits with setuid, setgid
                // and sticky, so the comparison with 0700 covers those too.
                scratch_mode = st.st_mode & 07777;
              }
            }
            throw Stop();
          },
          "cpu/1s", clock);
    } catch (const Stop&) {
    }
    done.Raise();
  });
  EXPECT_TRUE(testsupport::PendingWithin(clock, 1, "the profile"));
  clock.Advance(1s);
  ASSERT_TRUE(done.WaitFor(10s, runtime::RealClock()));
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(content == "keep me") << "the file the link points to was written";
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].substr(0, 17), "qx-docpulse-prof-") << "a directory of its own";
  EXPECT_EQ(scratch_mode, 0700u);
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    after.push_back(e.path().filename().string());
  }
  // The two entries left are the victim file and the link to it.
  EXPECT_EQ(after.size(), 2u) << "the scratch directory is removed";
}

}  // namespace
}  // namespace qx::prof
