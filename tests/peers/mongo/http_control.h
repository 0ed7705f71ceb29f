// A minimal blocking HTTP/1.1 client for the peers' JSON control ports on 127.0.0.1.
//
//   nlohmann::json v = qx::testpeers::ControlCall(port, "POST", "/reset", "{}");
//
// Throws std::runtime_error on a transport failure or a status other than 200 (with the peer's
// error text), so that a test misusing a peer fails loudly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace qx::testpeers {

// Opens a fresh connection for the one request and reads until the peer closes it; the answer's
// own Content-Length is not looked at. An empty payload gives a null JSON value, and a payload
// that is not JSON throws nlohmann's parse_error, which is not a std::runtime_error.
inline nlohmann::json ControlCall(int port, const std::string& method, const std::string& path,
                                  const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The 30 seconds bound each blocking send or recv, not the call as a whole.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("control port " + std::to_string(port) + " does not answer");
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take only part of the request, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the test
  // process.
  for (size_t off = 0; off < req.size();) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("control request not sent");
    }
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      close(fd);
      throw std::runtime_error("control answer not read");
    }
    // Zero means the peer has closed its side, which marks the end of the answer. A time-out
    // arrives as -1 above.
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head_end = resp.find("\r\n\r\n");
  if (resp.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
    throw std::runtime_error("malformed control answer");
  }
  // The prefix checked above is 9 characters long, so for "HTTP/1.1 200 OK" the conversion starts
  // at "200" and stops at the space.
  int status = std::atoi(resp.c_str() + 9);
  std::string payload = resp.substr(head_end + 4);
  if (status != 200) {
    throw std::runtime_error(method + " " + path + ": " + std::to_string(status) + " " + payload);
  }
  return payload.empty() ? nlohmann::json() : nlohmann::json::parse(payload);
}

}  // namespace qx::testpeers
