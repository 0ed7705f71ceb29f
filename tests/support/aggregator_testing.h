// Test helpers for the aggregator link: a client that records its writes, a logger that keeps
// its lines, a decoder of packed datagrams, and the UDP listener peer
// (tests/peers/udp_listener.py) as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/aggregator.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "support/paths.h"

// Gives tests both ends of the link. The in-process client and logger keep what is passed to them
// under a mutex, so one thread can produce while the test thread reads, and both can be told to
// fail on demand. Bytes taken from the client can be unpacked into header fields and points, while
// the child process receives real datagrams and its output file is polled for records. Waits are
// bounded by real time, even where the code being driven runs on a manual clock.
extern char** environ;

namespace qx::aggregator::testing {

// Records every write; can fail writes on demand.
class RecordingClient final : public Client {
 public:
  std::string Addr() const override { return "rec:1"; }
  runtime::Status Close() override {
    runtime::MutexLock l(mu_);
    ++closes_;
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {
    runtime::MutexLock l(mu_);
    ++resets_;
  }
  // Each call is recorded before its outcome is chosen, so failed and short writes also show up in
  // Writes and wake WaitForWrites. A pending error goes before a pending short write: after
  // FailNext(1) and ShortNext(1), the first call returns the error, the second half the size, the
  // third the full size.
  runtime::Result<size_t> Write(std::string_view bytes) override {
    runtime::MutexLock l(mu_);
    writes_.emplace_back(bytes);
    cv_.notify_all();
    if (fail_ > 0) {
      --fail_;
      return runtime::Error("write udp: connection refused");
    }
    if (short_ > 0) {
      --short_;
      // Integer division rounds down: a 7-byte write reports 3.
      return bytes.size() / 2;
    }
    return bytes.size();
  }

  // The next `n` writes fail with an error / write only half their bytes.
  void FailNext(int n) {
    runtime::MutexLock l(mu_);
    // Replaces the remaining count rather than adding to it, so 0 cancels failures still pending.
    fail_ = n;
  }
  void ShortNext(int n) {
    runtime::MutexLock l(mu_);
    short_ = n;
  }
  std::vector<std::string> Writes() {
    runtime::MutexLock l(mu_);
    return writes_;
  }
  // Takes the writes made so far.
  std::vector<std::string> Take() {
    runtime::MutexLock l(mu_);
    // Leaves the list empty, so a later WaitForWrites counts from zero again.
    return std::exchange(writes_, {});
  }
  int Resets() {
    runtime::MutexLock l(mu_);
    return resets_;
  }
  // Waits (real time, bounded) until at least `n` writes are recorded.
  bool WaitForWrites(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    runtime::MutexLock l(mu_);
    return runtime::CondWaitUntil(cv_, mu_, runtime::SteadyNow() + limit,
                                  [&]() QX_REQUIRES(mu_) { return writes_.size() >= n; });
  }

 private:
  runtime::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_ QX_GUARDED_BY(mu_);
  int fail_ QX_GUARDED_BY(mu_) = 0;
  int short_ QX_GUARDED_BY(mu_) = 0;
  int resets_ QX_GUARDED_BY(mu_) = 0;
  int closes_ QX_GUARDED_BY(mu_) = 0;
};

// Keeps every line; Fatal throws FatalLine. `on_info` may throw to simulate a failure.
struct FatalLine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CapturingLogger final : public Logger {
 public:
  void Info(const std::string& message) override {
    std::function<void(const std::string&)> hook;
    {
      runtime::MutexLock l(mu_);
      lines_.push_back(message);
      // The hook is copied under the lock and called after its release, so it may itself call
      // Lines or OnInfo without deadlock. If it throws, the line is already kept.
      hook = on_info_;
    }
    if (hook) hook(message);
  }
  [[noreturn]] void Fatal(const std::string& message) override {
    {
      runtime::MutexLock l(mu_);
      lines_.push_back("FATAL " + message);
    }
    // The throw satisfies [[noreturn]] while letting the test go on. The exception carries the
    // bare message; only the kept line has the "FATAL " prefix.
    throw FatalLine(message);
  }
  void OnInfo(std::function<void(const std::string&)> hook) {
    runtime::MutexLock l(mu_);
    on_info_ = std::move(hook);
  }
  std::vector<std::string> Lines() {
    runtime::MutexLock l(mu_);
    return lines_;
  }

 private:
  runtime::Mutex mu_;
  std::vector<std::string> lines_ QX_GUARDED_BY(mu_);
  std::function<void(const std::string&)> on_info_ QX_GUARDED_BY(mu_);
};

struct DecodedPoint {
  std::string Name;
  double Value = 0;
  char Type = 0;
};
struct Decoded {
  // Copied from the header as it stands; Ok does not depend on it.
  size_t Length = 0;  // the length field
  size_t Count = 0;   // the count field
  uint64_t Host = 0;
  uint32_t Ts = 0;
  std::vector<DecodedPoint> Points;
  bool Ok = false;  // every point decoded and the bytes ended exactly there
};

// Reads `n` bytes, at most 8, most significant first: 01 2C gives 1 * 256 + 44 = 300. The cast
// keeps a byte of 0x80 or above from sign-extending over the higher bits. The caller must have
// checked that off + n lies within `d`.
inline uint64_t GetBE(std::string_view d, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(d[off + i]);
  return v;
}

// Expects a 16-byte header, then for each point an 8-byte value, a type byte, a name length byte
// and the name. One point named "cpu" takes 10 + 3 bytes, 29 in all. Truncated input returns early
// with Ok false and the points decoded until then.
inline Decoded DecodePacked(std::string_view d) {
  Decoded r;
  if (d.size() < 16) return r;
  r.Length = GetBE(d, 0, 2);
  r.Count = GetBE(d, 2, 2);
  r.Host = GetBE(d, 4, 8);
  r.Ts = static_cast<uint32_t>(GetBE(d, 12, 4));
  size_t off = 16;
  for (size_t i = 0; i < r.Count; ++i) {
    if (off + 10 > d.size()) return r;
    DecodedPoint p;
    p.Value = std::bit_cast<double>(GetBE(d, off, 8));
    p.Type = d[off + 8];
    size_t n = static_cast<unsigned char>(d[off + 9]);
    off += 10;
    if (off + n > d.size()) return r;
    p.Name = std::string(d.substr(off, n));
    off += n;
    r.Points.push_back(p);
  }
  // Bytes left over after the last point also make this false; a bare header with count 0 passes.
  r.Ok = off == d.size();
  return r;
}

// The UDP listener peer on 127.0.0.1, writing its JSON lines to a file.
class UdpListener {
 public:
  UdpListener() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx-udp-listener-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     qx::testsupport::SourceDir() + "/tests/peers/udp_listener.py",
                                     "--port-file",
                                     dir_ + "/port",
                                     "--out",
                                     dir_ + "/out.jsonl"};
    std::vector<char*> args;
    // These pointers refer into the strings of `argv`, which must stay alive and unchanged until
    // the spawn call returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start the UDP listener");
    // The port file's appearance is the sign that the child is ready; the wait lasts about 10 s at
    // most.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A file that never appeared reads as "", which atoi turns into 0, so the check below covers
    // the timeout too.
    port_ = std::atoi(Read(dir_ + "/port").c_str());
    if (port_ <= 0) throw std::runtime_error("the UDP listener did not start");
  }
  ~UdpListener() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, and makes sure it has ended before the directory it writes to is removed.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would stop the same pid and remove the same directory a second time.
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The records written so far, waiting (real time, bounded) until there are at least `n`.
  std::vector<nlohmann::json> Records(size_t n,
                                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    // On timeout the records found so far are returned, so callers must check the size. There may
    // also be more than `n`, since each pass parses the whole file afresh.
    auto deadline = runtime::SteadyNow() + limit;
    for (;;) {
      std::vector<nlohmann::json> out;
      std::string text = Read(dir_ + "/out.jsonl");
      // Drops an unfinished last line, which would not parse as JSON: {"a":1} and a newline
      // followed by {"b keeps the first 8 characters. With no newline yet, nothing is kept.
      text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
      }
      if (out.size() >= n || runtime::SteadyNow() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Advances `clock` by `step` whenever a task waits on it, until `finished` holds; false after
// 20 s of real time.
inline bool Drive(runtime::ManualClock& clock, const std::function<bool()>& finished,
                  runtime::Duration step) {
  const auto deadline = runtime::SteadyNow() + std::chrono::seconds(20);
  while (!finished()) {
    if (runtime::SteadyNow() > deadline) return false;
    // Time moves only while something waits on the clock, so it does not run ahead of tasks still
    // at work.
    if (clock.Pending() > 0) clock.Advance(step);
    // The real pause lets woken tasks run before `finished` is asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qx::aggregator::testing
