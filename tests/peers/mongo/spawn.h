// A peer process that announces itself with one JSON line on its standard output.
//
//   qx::testpeers::ReadyProcess p({"/usr/bin/python3", "peer.py", "--exit-on-stdin-eof"});
//   int port = p.ready()["port"];
//
// The child's standard input is a pipe held by this object: a peer started with
// --exit-on-stdin-eof ends when the test process ends, however it ends. The child's standard
// error is the test's. Destruction stops the child by its pid: SIGTERM, then SIGKILL when it has
// not ended within a few seconds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qx::testpeers {

class ReadyProcess {
 public:
  ReadyProcess() = default;
  explicit ReadyProcess(const std::vector<std::string>& argv, int ready_timeout_ms = 60000) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      Stop();
      throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string line;
    bool ok = ReadLine(out[0], ready_timeout_ms, &line);
    close(out[0]);
    if (!ok) {
      Stop();
      std::string cmd;
      for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
      throw std::runtime_error("peer did not announce itself: " + cmd);
    }
    ready_ = nlohmann::json::parse(line);
  }
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;
  ReadyProcess(ReadyProcess&& o) noexcept { *this = std::move(o); }
  ReadyProcess& operator=(ReadyProcess&& o) noexcept {
    if (this != &o) {
      Stop();
      pid_ = o.pid_;
      stdin_ = o.stdin_;
      ready_ = std::move(o.ready_);
      o.pid_ = -1;
      o.stdin_ = -1;
    }
    return *this;
  }
  ~ReadyProcess() { Stop(); }

  const nlohmann::json& ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  void Stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!WaitExit(pid_, 5000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  // Reads up to the first newline within `timeout_ms`; false on end of file or time-out.
  static bool ReadLine(int fd, int timeout_ms, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char c;
      ssize_t r = read(fd, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
  }

  // Waits for the child's end through a pidfd (no polling loop); false after `timeout_ms`.
  static bool WaitExit(pid_t pid, int timeout_ms) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int n;
      do {
        n = poll(&p, 1, timeout_ms);
      } while (n < 0 && errno == EINTR);
      close(fd);
      if (n <= 0) return false;
    }
    return waitpid(pid, nullptr, fd >= 0 ? 0 : WNOHANG) == pid;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  nlohmann::json ready_;
};

}  // namespace qx::testpeers
