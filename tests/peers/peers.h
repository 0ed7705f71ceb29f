// Test peers started as child processes on loopback: the recording HTTPS peer
// (tests/peers/https_peer.py), microsocks (SOCKS5) and tinyproxy (HTTP CONNECT). Each listens
// on 127.0.0.1 and tells the port it bound (the peer writes it to a file; for microsocks and
// tinyproxy it is read from /proc); a port that refuses connections is held bound meanwhile.
//
//   qx::testpeers::HttpsPeer peer;            // starts, waits until it listens
//   peer.SetRules(R"({"/v2/x": {"status": 404}})");
//   ... request https://127.0.0.1:<peer.port()>/v2/x with peer.ca_file() as the root ...
//   auto reqs = peer.Requests();              // what the peer recorded, in order
//
// Each object stops its process (by its own pid) when it is destroyed. Tests that use these
// carry the CTest label "peers".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace qx::testpeers {

// A child process, stopped with SIGTERM (then SIGKILL) on destruction.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child keeps standard input, output and error only: a socket of the test left open
    // in it would outlive the test's use of it, and pass for the child's own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Process() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  // After the process was reaped elsewhere.
  void Forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("qx-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// A loopback TCP port that refuses connections: bound but not listening, and held for the
// object's life, so that no other process can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Whether something accepts TCP connections on 127.0.0.1:`port` (a test that needs a port it
// cannot choose, such as 80, skips when it is taken).
inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The port of a TCP socket that process `pid` listens on at 127.0.0.1, or 0 while it has none:
// the socket inodes among its descriptors matched against the kernel's table of TCP sockets.
inline int ListeningPort(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code ec;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
      inodes.push_back(target.substr(8, target.size() - 9));
    }
  }
  if (inodes.empty()) return 0;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;  // LISTEN on 127.0.0.1
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    return static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
  }
  return 0;
}

// Whether process `pid` (a child of this one) has ended; it is reaped if so.
inline bool Ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Waits until the child `proc` listens on 127.0.0.1 and returns the port; 0 when it ended
// first.
inline int AwaitListening(Process& proc) {
  for (int i = 0; i < 1000; ++i) {
    if (int port = ListeningPort(proc.pid()); port > 0) return port;
    if (Ended(proc.pid())) {
      proc.Forget();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("peer does not listen");
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  std::filesystem::rename(tmp, path);
}

class HttpsPeer {
 public:
  explicit HttpsPeer(bool plain = false) : dir_(MakeTempDir("peer")), plain_(plain) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     qx::testsupport::SourceDir() + "/tests/peers/https_peer.py",
                                     "--dir",
                                     dir_,
                                     "--port-file",
                                     dir_ + "/port"};
    if (plain) argv.push_back("--plain");
    proc_ = Process(argv);
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::atoi(ReadFile(dir_ + "/port").c_str());
    if (port_ <= 0) throw std::runtime_error("https peer did not start");
  }
  ~HttpsPeer() {
    proc_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // "https://127.0.0.1:<port>" (or "http://..." for a plain peer).
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(plain_ ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
  }
  void SetRules(const std::string& json) { WriteFile(dir_ + "/rules.json", json); }
  void Reset() { std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc); }
  // The recorded requests, up to the last complete line (the peer may be writing the next).
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::string text = ReadFile(dir_ + "/requests.jsonl");
    const size_t end = text.find_last_of('\n');
    text.erase(end == std::string::npos ? 0 : end + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::string dir_;
  bool plain_ = false;
  Process proc_;
  int port_ = 0;
};

// The first value of a recorded request's header, matched without regard to case; "" when
// absent.
inline std::string HeaderOf(const nlohmann::json& rec, const std::string& name) {
  for (const auto& kv : rec["headers"]) {
    std::string k = kv[0];
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return kv[1];
    }
  }
  return "";
}

inline bool HasHeader(const nlohmann::json& rec, const std::string& name) {
  for (const auto& kv : rec["headers"]) {
    std::string k = kv[0];
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return true;
    }
  }
  return false;
}

// microsocks on a loopback port of its own choosing, with a user and password when given.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(const std::string& user = "", const std::string& password = "") {
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    proc_ = Process(argv);
    port_ = AwaitListening(proc_);
    if (port_ <= 0) throw std::runtime_error("microsocks did not start");
  }
  int port() const { return port_; }

 private:
  Process proc_;
  int port_ = 0;
};

// tinyproxy (HTTP proxy with CONNECT to `connect_port`) on loopback. It cannot be told to take
// any free port, so it is given a random one below the ephemeral range and started again on
// another when that one is taken (it then ends at once).
class HttpProxy {
 public:
  explicit HttpProxy(int connect_port) : dir_(MakeTempDir("tinyproxy")) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = ports(random);
      const std::string conf = dir_ + "/tinyproxy.conf";
      WriteFile(conf, "Port " + std::to_string(port) +
                          "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                          "ConnectPort " +
                          std::to_string(connect_port) + "\nLogLevel Critical\n");
      proc_ = Process({"/usr/bin/tinyproxy", "-d", "-c", conf});
      const int bound = AwaitListening(proc_);
      if (bound == port) port_ = port;
    }
    if (port_ == 0) throw std::runtime_error("tinyproxy did not start");
  }
  ~HttpProxy() {
    proc_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  Process proc_;
  int port_ = 0;
};

}  // namespace qx::testpeers
