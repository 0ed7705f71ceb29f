// The scripted DNS server (tests/peers/dns_peer.py) as a C++ test fixture.
//
//   qx::testpeers::DnsPeer dns;                  // UDP (and TCP) on 127.0.0.1:<dns.port()>
//   dns.SetRecords(R"([
//     {"name": "_mongodb._tcp.c.example.com", "type": "SRV", "port": 27017,
//      "target": "h1.c.example.com"},
//     {"name": "c.example.com", "type": "TXT", "text": "authSource=admin"},
//     {"name": "h1.c.example.com", "type": "A", "address": "127.0.0.1"},
//     {"name": "down.example.com", "fail": "servfail", "times": 1}])");
//   ... resolve through "127.0.0.1:" + std::to_string(dns.port()) ...
//   nlohmann::json q = dns.Queries();  // [{"seq", "name", "type", "id", "transport", "answer"}]
//
// Record types: SRV (priority, weight, port, target), TXT (text or texts), A and AAAA
// (address), CNAME and PTR (target); "ttl" defaults to 60. Failures: "fail" servfail |
// nxdomain | refused | silence, for one "qtype" or all, for "times" queries or until cleared.
// Unknown names are NXDOMAIN; known names without the type asked answer NOERROR and nothing.
// Destruction stops the server by its pid; it never outlives the test process.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "peers/mongo/http_control.h"
#include "peers/mongo/spawn.h"
#include "support/paths.h"

namespace qx::testpeers {

class DnsPeer {
 public:
  DnsPeer()
      : proc_({"/usr/bin/python3", "-B", qx::testsupport::SourceDir() + "/tests/peers/dns_peer.py",
               "--exit-on-stdin-eof"}) {
    port_ = proc_.ready().at("port").get<int>();
    control_ = proc_.ready().at("control").get<int>();
    tcp_ = proc_.ready().at("tcp").get<bool>();
  }
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  int port() const { return port_; }
  bool tcp() const { return tcp_; }  // TCP answers on the same port too
  // "127.0.0.1:<port>", the form c-ares' ares_set_servers_ports_csv takes.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces (or, with `append`, extends) the records and failures; `json_array` as above.
  void SetRecords(const std::string& json_array, bool append = false) {
    Control(
        "POST", "/records",
        nlohmann::json{{"records", nlohmann::json::parse(json_array)}, {"append", append}}.dump());
  }
  void Clear() { Control("POST", "/clear"); }
  nlohmann::json Queries() { return Control("GET", "/queries"); }
  void Reset() { Control("POST", "/reset"); }

  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    return ControlCall(control_, method, path, body);
  }

 private:
  ReadyProcess proc_;
  int port_ = 0;
  int control_ = 0;
  bool tcp_ = false;
};

}  // namespace qx::testpeers
