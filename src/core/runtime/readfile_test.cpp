/*
 * Runs both whole-file readers over one tree of files, links and a FIFO and compares content,
 * error text and error code together. A shared table holds the cases on which the readers agree;
 * each test then appends those where they differ, chiefly links and the step named in the error.
 * Every read goes through CallPastFifo.
 */
#include "core/runtime/readfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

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
  // Compares all three fields, so a failure must also come with empty content.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    // Prints the content's size only; some cases hold 100000 bytes.
    return os << "{content " << o.content.size() << " bytes, error \"" << o.error << "\", code "
              << o.code << "}";
  }
};

// Flattens a result so that success and failure can be compared with one operator; a success has
// an empty error and code.
Outcome Of(const Result<std::string>& r) {
  if (r.ok()) return {*r, "", ""};
  return {"", r.error().message(), r.error().code()};
}
Outcome Read(const std::string& path, size_t limit) { return Of(ReadWholeFile(path, limit)); }

Outcome Content(std::string s) { return {std::move(s), "", ""}; }
Outcome Failure(std::string error, std::string code) { return {"", std::move(error), code}; }

// A file of each kind, and links to some of them.
struct Tree {
  // Must stay the first member: the others are initialized from it in order, and it is destroyed
  // after the FIFO.
  testsupport::TempDir dir{"readfile"};
  // 18 bytes, two lines of 9 with their newlines; the limits 18 and 17 in the cases depend on it.
  const std::string text = dir.Write("text", "line one\nline two\n");
  const std::string empty = dir.Write("empty", "");
  const std::string big = dir.Write("big", std::string(100000, 'x'));
  const std::string missing = dir.Path("missing");
  const std::string sub = dir.Path("sub");
  testsupport::Fifo fifo{dir.Path("fifo")};
  const std::string to_text = dir.Path("to-text");
  const std::string to_fifo = dir.Path("to-fifo");
  const std::string dangling = dir.Path("dangling");

  Tree() {
    fs::create_directory(sub);
    fs::create_symlink(text, to_text);
    fs::create_symlink(fifo.path(), to_fifo);
    // The target is never created, so this link leads nowhere.
    fs::create_symlink(missing, dangling);
  }
};

struct Case {
  const char* what;
  std::string path;
  size_t limit;
  Outcome want;
};

// Each case read by `read`, which must not wait on the tree's FIFO.
template <class Reader>
void ExpectReads(const Tree& t, const std::vector<Case>& cases, Reader read) {
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testsupport::CallPastFifo(
                  t.fifo, [&] { return Of(read(c.path, c.limit)); }, c.what),
              c.want);
  }
}

// What both readers give: regular files, no more than the limit of them.
std::vector<Case> RegularFiles(const Tree& t) {
  // With limit 18 the reader's buffer is 19 bytes: 18 arrive, the next read gives 0, and the
  // content is accepted. With limit 17 the size from fstat is already too large, so nothing is
  // read. For the /proc file the size 0 passes that check, and the read is refused once 17 bytes,
  // one past the limit, have filled the buffer.
  return {
      {"a regular file", t.text, 1024, Content("line one\nline two\n")},
      {"an empty file", t.empty, 1024, Content("")},
      {"a file of the limit's size", t.text, 18, Content("line one\nline two\n")},
      {"a file one byte larger", t.text, 17,
       Failure("read " + t.text + ": larger than 17 bytes", kFileTooLarge)},
      {"a large file within the limit", t.big, 100000, Content(std::string(100000, 'x'))},
      {"a large file past the limit", t.big, 99999,
       Failure("read " + t.big + ": larger than 99999 bytes", kFileTooLarge)},
      // Its size says 0: what is read is bounded all the same, as for a file that grows.
      {"a file longer than its size says", "/proc/self/status", 16,
       Failure("read /proc/self/status: larger than 16 bytes", kFileTooLarge)},
  };
}

TEST(ReadWholeFile, RegularFilesOnlyAndNoMoreThanTheLimit) {
  const Tree t;
  std::vector<Case> cases = RegularFiles(t);
  // This reader opens first and follows links, so a missing file fails in "open", a directory has
  // its own text, and a link is judged by its target.
  cases.insert(
      cases.end(),
      {
          {"a missing file", t.missing, 1024,
           Failure("open " + t.missing + ": no such file or directory", kFileNotOpened)},
          {"a directory", t.sub, 1024,
           Failure("read " + t.sub + ": is a directory", kFileNotOpened)},
          {"a FIFO", t.fifo.path(), 1024,
           Failure("read " + t.fifo.path() + ": not a regular file", kFileNotOpened)},
          {"a character device", "/dev/zero", 1024,
           Failure("read /dev/zero: not a regular file", kFileNotOpened)},
          {"a link to a regular file, followed", t.to_text, 1024, Content("line one\nline two\n")},
          {"a link to a FIFO", t.to_fifo, 1024,
           Failure("read " + t.to_fifo + ": not a regular file", kFileNotOpened)},
          {"a link to nothing", t.dangling, 1024,
           Failure("open " + t.dangling + ": no such file or directory", kFileNotOpened)},
      });
  ExpectReads(t, cases, ReadWholeFile);
  // With ample room, a file whose size says 0 still yields its real content.
  EXPECT_NE(Read("/proc/self/status", 1 << 20).content.find("Pid:"), std::string::npos);
}

// A name in a shared directory: only a regular file itself, never what a link points to.
TEST(ReadWholeFileNoFollow, OnlyANameThatIsItselfARegularFile) {
  const Tree t;
  // One text for every wrong kind, directories included: lstat refuses them before the open that
  // would tell them apart.
  auto not_regular = [](const std::string& path) {
    return Failure("read " + path + ": not a regular file", kFileNotOpened);
  };
  std::vector<Case> cases = RegularFiles(t);
  // Links are refused for being links, whatever they point to, so even the dangling one gives this
  // text and not "no such file or directory".
  cases.insert(cases.end(),
               {
                   {"a missing file", t.missing, 1024,
                    Failure("lstat " + t.missing + ": no such file or directory", kFileNotOpened)},
                   {"a directory", t.sub, 1024, not_regular(t.sub)},
                   {"a FIFO", t.fifo.path(), 1024, not_regular(t.fifo.path())},
                   {"a character device", "/dev/zero", 1024, not_regular("/dev/zero")},
                   {"a link to a regular file", t.to_text, 1024, not_regular(t.to_text)},
                   {"a link to a FIFO", t.to_fifo, 1024, not_regular(t.to_fifo)},
                   {"a link to nothing", t.dangling, 1024, not_regular(t.dangling)},
               });
  ExpectReads(t, cases, ReadWholeFileNoFollow);
}

}  // namespace
}  // namespace qx::runtime
