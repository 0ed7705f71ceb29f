// The process log routed into a file of the running test's own while the object lives; then
// back to standard error at INFO. The log is process-wide: one capture at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qx::testsupport {

// "[TAG] message" of a log line "YYYY/MM/DD HH:MM:SS [TAG] pid[N] message".
inline std::string WithoutLogPrefix(const std::string& line) {
  if (line.size() < 20) return line;
  std::string rest = line.substr(20);
  const size_t tag_end = rest.find("] ");
  if (tag_end == std::string::npos) return rest;
  std::string tag = rest.substr(0, tag_end + 2);
  rest = rest.substr(tag_end + 2);
  if (rest.rfind("pid[", 0) == 0) {
    const size_t pid_end = rest.find("] ");
    if (pid_end != std::string::npos) rest = rest.substr(pid_end + 2);
  }
  return tag + rest;
}

class CapturedLog {
 public:
  explicit CapturedLog(int level = log::INFO) : path_(PathForThisTest()) {
    std::filesystem::remove(path_);
    auto st = log::UseLogfile(path_, nullptr, runtime::RealClock());
    EXPECT_TRUE(st.ok()) << path_ << ": " << (st.ok() ? "" : st.error().message());
    log::SetLevel(level);
  }
  ~CapturedLog() {
    log::UseStderr();
    log::SetLevel(log::INFO);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::string& path() const { return path_; }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The lines without their time stamps and pid prefixes: "[INFO] checkin OK".
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(WithoutLogPrefix(l));
    return out;
  }
  bool Has(std::string_view line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Clear() const { std::filesystem::resize_file(path_, 0); }

 private:
  static std::string PathForThisTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised names
    return (std::filesystem::temp_directory_path() /
            ("qx-" + std::to_string(::getpid()) + "-" + name + ".log"))
        .string();
  }

  std::string path_;
};

}  // namespace qx::testsupport
