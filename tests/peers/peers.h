// Test peers started as child processes on loopback: the recording HTTPS peer
// (tests/peers/https_peer.py), microsocks (SOCKS5) and tinyproxy (HTTP CONNECT).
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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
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

 private:
  pid_t pid_ = -1;
};

inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("qx-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// A free loopback TCP port (bound and released; good enough for tests).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline void WaitListening(int port) {
  for (int i = 0; i < 500; ++i) {
    if (CanConnect(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("peer does not listen on " + std::to_string(port));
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

#ifndef QX_SOURCE_DIR
#error "peers.h needs QX_SOURCE_DIR"
#endif

class HttpsPeer {
 public:
  explicit HttpsPeer(bool plain = false) : dir_(MakeTempDir("peer")), plain_(plain) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     QX_SOURCE_DIR "/tests/peers/https_peer.py",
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
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(dir_ + "/requests.jsonl"));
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

// microsocks on a free loopback port, with a user and password when given.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(const std::string& user = "", const std::string& password = "")
      : port_(FreePort()) {
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                     std::to_string(port_)};
    if (!user.empty()) {
      argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    proc_ = Process(argv);
    WaitListening(port_);
  }
  int port() const { return port_; }

 private:
  int port_;
  Process proc_;
};

// tinyproxy (HTTP proxy with CONNECT to `connect_port`) on a free loopback port.
class HttpProxy {
 public:
  explicit HttpProxy(int connect_port) : dir_(MakeTempDir("tinyproxy")), port_(FreePort()) {
    std::string conf = dir_ + "/tinyproxy.conf";
    WriteFile(conf, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        "ConnectPort " +
                        std::to_string(connect_port) + "\nLogLevel Critical\n");
    proc_ = Process({"/usr/bin/tinyproxy", "-d", "-c", conf});
    WaitListening(port_);
  }
  ~HttpProxy() {
    proc_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_;
  Process proc_;
};

}  // namespace qx::testpeers
