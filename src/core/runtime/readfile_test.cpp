#include "core/runtime/readfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::runtime {
namespace {

namespace fs = std::filesystem;

// What a read gives: the content, or the error's text and code.
struct Outcome {
  std::string content;
  std::string error;
  std::string code;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{content " << o.content.size() << " bytes, error \"" << o.error << "\", code "
              << o.code << "}";
  }
};

Outcome Read(const std::string& path, size_t limit) {
  auto r = ReadWholeFile(path, limit);
  if (r.ok()) return {*r, "", ""};
  return {"", r.error().message(), r.error().code()};
}

Outcome Content(std::string s) { return {std::move(s), "", ""}; }
Outcome Failure(std::string error, std::string code) { return {"", std::move(error), code}; }

TEST(ReadWholeFile, RegularFilesOnlyAndNoMoreThanTheLimit) {
  testsupport::TempDir dir("readfile");
  const std::string text = dir.Write("text", "line one\nline two\n");
  const std::string empty = dir.Write("empty", "");
  const std::string big = dir.Write("big", std::string(100000, 'x'));
  const std::string missing = dir.Path("missing");
  const std::string sub = dir.Path("sub");
  fs::create_directory(sub);
  testsupport::Fifo fifo(dir.Path("fifo"));
  const std::string to_text = dir.Path("to-text");
  fs::create_symlink(text, to_text);
  const std::string to_fifo = dir.Path("to-fifo");
  fs::create_symlink(fifo.path(), to_fifo);
  const std::string dangling = dir.Path("dangling");
  fs::create_symlink(missing, dangling);

  struct Case {
    const char* what;
    std::string path;
    size_t limit;
    Outcome want;
  } cases[] = {
      {"a regular file", text, 1024, Content("line one\nline two\n")},
      {"an empty file", empty, 1024, Content("")},
      {"a file of the limit's size", text, 18, Content("line one\nline two\n")},
      {"a file one byte larger", text, 17,
       Failure("read " + text + ": larger than 17 bytes", kFileTooLarge)},
      {"a large file within the limit", big, 100000, Content(std::string(100000, 'x'))},
      {"a large file past the limit", big, 99999,
       Failure("read " + big + ": larger than 99999 bytes", kFileTooLarge)},
      {"a missing file", missing, 1024,
       Failure("open " + missing + ": no such file or directory", kFileNotOpened)},
      {"a directory", sub, 1024, Failure("read " + sub + ": is a directory", kFileNotOpened)},
      {"a FIFO", fifo.path(), 1024,
       Failure("read " + fifo.path() + ": not a regular file", kFileNotOpened)},
      {"a character device", "/dev/zero", 1024,
       Failure("read /dev/zero: not a regular file", kFileNotOpened)},
      {"a link to a regular file, followed", to_text, 1024, Content("line one\nline two\n")},
      {"a link to a FIFO", to_fifo, 1024,
       Failure("read " + to_fifo + ": not a regular file", kFileNotOpened)},
      {"a link to nothing", dangling, 1024,
       Failure("open " + dangling + ": no such file or directory", kFileNotOpened)},
      // Its size says 0: what is read is bounded all the same, as for a file that grows.
      {"a file longer than its size says", "/proc/self/status", 16,
       Failure("read /proc/self/status: larger than 16 bytes", kFileTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testsupport::CallPastFifo(
                  fifo, [&] { return Read(c.path, c.limit); }, c.what),
              c.want);
  }
  EXPECT_NE(Read("/proc/self/status", 1 << 20).content.find("Pid:"), std::string::npos);
}

TEST(ReadWholeFileNoFollow, OnlyANameThatIsItselfARegularFile) {
  testsupport::TempDir dir("readfile");
  const std::string text = dir.Write("text", "line one\nline two\n");
  const std::string big = dir.Write("big", std::string(100000, 'x'));
  const std::string missing = dir.Path("missing");
  const std::string sub = dir.Path("sub");
  fs::create_directory(sub);
  testsupport::Fifo fifo(dir.Path("fifo"));
  const std::string to_text = dir.Path("to-text");
  fs::create_symlink(text, to_text);
  const std::string dangling = dir.Path("dangling");
  fs::create_symlink(missing, dangling);

  struct Case {
    const char* what;
    std::string path;
    size_t limit;
    Outcome want;
  } cases[] = {
      {"a regular file", text, 1024, Content("line one\nline two\n")},
      {"a file of the limit's size", text, 18, Content("line one\nline two\n")},
      {"a file one byte larger", text, 17,
       Failure("read " + text + ": larger than 17 bytes", kFileTooLarge)},
      {"a large file past the limit", big, 99999,
       Failure("read " + big + ": larger than 99999 bytes", kFileTooLarge)},
      {"a missing file", missing, 1024,
       Failure("lstat " + missing + ": no such file or directory", kFileNotOpened)},
      {"a directory", sub, 1024, Failure("read " + sub + ": not a regular file", kFileNotOpened)},
      {"a FIFO", fifo.path(), 1024,
       Failure("read " + fifo.path() + ": not a regular file", kFileNotOpened)},
      {"a character device", "/dev/zero", 1024,
       Failure("read /dev/zero: not a regular file", kFileNotOpened)},
      {"a link to a regular file", to_text, 1024,
       Failure("read " + to_text + ": not a regular file", kFileNotOpened)},
      {"a link to nothing", dangling, 1024,
       Failure("read " + dangling + ": not a regular file", kFileNotOpened)},
      {"a file longer than its size says", "/proc/self/status", 16,
       Failure("read /proc/self/status: larger than 16 bytes", kFileTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = [&]() -> Outcome {
      auto r = ReadWholeFileNoFollow(c.path, c.limit);
      if (r.ok()) return Content(*r);
      return Failure(r.error().message(), r.error().code());
    };
    EXPECT_EQ(testsupport::CallPastFifo(fifo, read, c.what), c.want);
  }
}

}  // namespace
}  // namespace qx::runtime
