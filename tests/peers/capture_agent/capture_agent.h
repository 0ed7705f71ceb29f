// The Go capture agent (main.go beside this file) for C++ tests.
//
//   auto r = qx::testpeers::RunCaptureAgent({"decode", "agentdata"}, gob_bytes);
//   // r.out: one JSON line per record, as Go's encoding/gob decoded it
//
//   qx::testpeers::CaptureAgentClient c(socket_path);   // connects like the capture agent
//   c.Command({{"op", "send"}, {"samples", {...}}});     // {"sent": n}
//   nlohmann::json rec = c.NextRecord();                 // {"record": {...}} or {"readerr": ...}
//
// A test target using it depends on the target qx_capture_agent_peer, which builds it when Go is
// installed; a test that needs the peer starts with QX_SKIP_WITHOUT_CAPTURE_AGENT(). Every wait is
// bounded (a peer that does not answer fails the test instead of hanging it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qx::testpeers {

// Whether the peer was built: it needs the Go toolchain (scripts/install-deps.sh installs
// golang-go).
inline const std::string& CaptureAgentPath() {
  static const std::string path =
      qx::testsupport::BinaryDir() + "/tests/peers/capture_agent/capture_agent";
  return path;
}

inline bool CaptureAgentBuilt() { return ::access(CaptureAgentPath().c_str(), X_OK) == 0; }

// Skips the running test, saying why, when the peer was not built.
#define QX_SKIP_WITHOUT_CAPTURE_AGENT()                                                   \
  do {                                                                                    \
    if (!::qx::testpeers::CaptureAgentBuilt()) {                                          \
      GTEST_SKIP() << "the Go capture-agent peer " << ::qx::testpeers::CaptureAgentPath() \
                   << " was not built (no go at configure time; scripts/install-deps.sh " \
                      "installs golang-go)";                                              \
    }                                                                                     \
  } while (0)

struct CaptureAgentRun {
  int status = -1;  // the exit status
  std::string out;  // standard output
};

namespace internal {
inline pid_t Spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa) {
  std::vector<std::string> argv = {CaptureAgentPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargs[0], fa, nullptr, cargs.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}
}  // namespace internal

// Runs the peer once with `input` on its standard input.
inline CaptureAgentRun RunCaptureAgent(const std::vector<std::string>& args,
                                       const std::string& input) {
  testsupport::TempDir dir("capture-agent");
  std::string in = dir.Write("in", input), out = dir.Path("out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = internal::Spawn(args, &fa);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  CaptureAgentRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream f(out, std::ios::binary);
  r.out.assign(std::istreambuf_iterator<char>(f), {});
  return r;
}

// The peer in its client mode, connected to the agent's socket at `path`.
class CaptureAgentClient {
 public:
  static constexpr int kWaitMs = 30000;

  explicit CaptureAgentClient(const std::string& path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_ = internal::Spawn({"client", path}, &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    first_ = ReadLine();
  }
  ~CaptureAgentClient() {
    close(to_);
    close(from_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CaptureAgentClient(const CaptureAgentClient&) = delete;
  CaptureAgentClient& operator=(const CaptureAgentClient&) = delete;

  // {"connected": true} or {"error": ...}.
  const nlohmann::json& first() const { return first_; }
  bool connected() const { return first_.value("connected", false); }

  // Sends one command and returns its answer; records arriving meanwhile are kept.
  nlohmann::json Command(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("capture agent: cannot write a command");
    }
    for (;;) {
      nlohmann::json j = ReadLine();
      if (j.contains("record") || j.contains("readerr")) {
        records_.push_back(std::move(j));
        continue;
      }
      return j;
    }
  }
  // The next record the agent sent ({"record": ...}), or the end of that stream
  // ({"readerr": ...}).
  nlohmann::json NextRecord() {
    if (!records_.empty()) {
      nlohmann::json j = std::move(records_.front());
      records_.pop_front();
      return j;
    }
    return ReadLine();
  }

 private:
  nlohmann::json ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return nlohmann::json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) throw std::runtime_error("capture agent: no answer");
      pollfd p{from_, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("capture agent: no answer");
      char tmp[4096];
      ssize_t r = read(from_, tmp, sizeof(tmp));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("capture agent: output ended");
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  nlohmann::json first_;
  std::deque<nlohmann::json> records_;
};

}  // namespace qx::testpeers
