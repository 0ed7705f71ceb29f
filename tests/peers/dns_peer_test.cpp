// The scripted DNS server against c-ares, the resolver the agent uses for SRV look-ups.
#include "peers/dns_peer.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qx::testpeers {
namespace {

struct Answer {
  int status = -1;
  std::vector<unsigned char> data;
};

// One query through a channel that knows only the DNS peer.
Answer Query(const DnsPeer& dns, const std::string& name, int type, int timeout_ms = 300) {
  ares_channel ch;
  ares_options opts{};
  opts.timeout = timeout_ms;
  opts.tries = 1;
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  EXPECT_EQ(ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS),
            ARES_SUCCESS);
  // A failure here would leave the channel on the system's resolver: stop at once.
  if (ares_set_servers_ports_csv(ch, dns.server().c_str()) != ARES_SUCCESS) {
    ares_destroy(ch);
    ADD_FAILURE() << "cannot point c-ares at " << dns.server();
    return {};
  }
  Answer out;
  ares_query(
      ch, name.c_str(), ns_c_in, type,
      [](void* arg, int status, int, unsigned char* abuf, int alen) {
        auto* a = static_cast<Answer*>(arg);
        a->status = status;
        if (abuf != nullptr) a->data.assign(abuf, abuf + alen);
      },
      &out);
  for (;;) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = (ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                 (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0);
      if (ev != 0) fds.push_back({socks[i], ev, 0});
    }
    if (fds.empty()) break;
    timeval tv;
    timeval* left = ares_timeout(ch, nullptr, &tv);
    int ms = left != nullptr ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
    if (poll(fds.data(), fds.size(), ms) <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // only time-outs are due
      continue;
    }
    for (const auto& p : fds) {
      ares_process_fd(ch, (p.revents & POLLIN) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  ares_destroy(ch);
  return out;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS); }
  void TearDown() override { ares_library_cleanup(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

class DnsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns_ = new DnsPeer(); }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    dns_->SetRecords(R"([
      {"name": "_mongodb._tcp.c.example.com", "type": "SRV", "priority": 0, "weight": 5,
       "port": 27017, "target": "h1.c.example.com"},
      {"name": "_mongodb._tcp.c.example.com", "type": "SRV", "priority": 1, "weight": 0,
       "port": 27018, "target": "h2.c.example.com"},
      {"name": "c.example.com", "type": "TXT", "text": "authSource=admin&replicaSet=rs0"},
      {"name": "h1.c.example.com", "type": "A", "address": "127.0.0.1"},
      {"name": "alias.example.com", "type": "CNAME", "target": "h1.c.example.com"},
      {"name": "1.0.0.127.in-addr.arpa", "type": "PTR", "target": "h1.c.example.com"}])");
    dns_->Reset();
  }
  static inline DnsPeer* dns_ = nullptr;
};

TEST_F(DnsPeerTest, AnswersScriptedRecords) {
  Answer srv = Query(*dns_, "_mongodb._tcp.c.example.com", ns_t_srv);
  ASSERT_EQ(srv.status, ARES_SUCCESS);
  ares_srv_reply* s = nullptr;
  ASSERT_EQ(ares_parse_srv_reply(srv.data.data(), static_cast<int>(srv.data.size()), &s),
            ARES_SUCCESS);
  std::vector<std::string> got;
  for (auto* r = s; r != nullptr; r = r->next) {
    got.push_back(std::string(r->host) + ":" + std::to_string(r->port) + "/" +
                  std::to_string(r->priority) + "/" + std::to_string(r->weight));
  }
  ares_free_data(s);
  EXPECT_EQ(got,
            (std::vector<std::string>{"h1.c.example.com:27017/0/5", "h2.c.example.com:27018/1/0"}));

  Answer txt = Query(*dns_, "C.Example.COM", ns_t_txt);  // names without regard to case
  ASSERT_EQ(txt.status, ARES_SUCCESS);
  ares_txt_ext* t = nullptr;
  ASSERT_EQ(ares_parse_txt_reply_ext(txt.data.data(), static_cast<int>(txt.data.size()), &t),
            ARES_SUCCESS);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t->txt), t->length),
            "authSource=admin&replicaSet=rs0");
  ares_free_data(t);

  Answer a = Query(*dns_, "alias.example.com", ns_t_a);  // through the CNAME
  ASSERT_EQ(a.status, ARES_SUCCESS);
  hostent* h = nullptr;
  ASSERT_EQ(
      ares_parse_a_reply(a.data.data(), static_cast<int>(a.data.size()), &h, nullptr, nullptr),
      ARES_SUCCESS);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, h->h_addr_list[0], ip, sizeof ip);
  EXPECT_STREQ(ip, "127.0.0.1");
  ares_free_hostent(h);

  Answer ptr = Query(*dns_, "1.0.0.127.in-addr.arpa", ns_t_ptr);
  ASSERT_EQ(ptr.status, ARES_SUCCESS);
  in_addr addr{};
  inet_pton(AF_INET, "127.0.0.1", &addr);
  ASSERT_EQ(ares_parse_ptr_reply(ptr.data.data(), static_cast<int>(ptr.data.size()), &addr,
                                 sizeof addr, AF_INET, &h),
            ARES_SUCCESS);
  EXPECT_STREQ(h->h_name, "h1.c.example.com");
  ares_free_hostent(h);
}

TEST_F(DnsPeerTest, FailuresAsTheResolverSeesThem) {
  dns_->SetRecords(R"([{"name": "down.example.com", "fail": "servfail", "times": 1},
                       {"name": "quiet.example.com", "fail": "silence"},
                       {"name": "h1.c.example.com", "type": "A", "address": "127.0.0.1"}])",
                   /*append=*/true);
  struct Case {
    const char* name;
    int type;
    int status;
  } cases[] = {
      {"nowhere.example.com", ns_t_srv, ARES_ENOTFOUND},
      {"h1.c.example.com", ns_t_srv, ARES_ENODATA},
      // c-ares 1.18 reports a SERVFAIL answer as a server it could not use.
      {"down.example.com", ns_t_srv, ARES_ECONNREFUSED},
      {"down.example.com", ns_t_srv, ARES_ENOTFOUND},  // times: 1, then a name it lacks
      {"quiet.example.com", ns_t_srv, ARES_ETIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Query(*dns_, c.name, c.type).status, c.status);
  }
}

TEST_F(DnsPeerTest, RecordsEveryQuery) {
  Query(*dns_, "_mongodb._tcp.c.example.com", ns_t_srv);
  Query(*dns_, "nowhere.example.com", ns_t_txt);
  auto q = dns_->Queries();
  ASSERT_EQ(q.size(), 2u) << q.dump();
  EXPECT_EQ(q[0]["name"], "_mongodb._tcp.c.example.com");
  EXPECT_EQ(q[0]["type"], "SRV");
  EXPECT_EQ(q[0]["transport"], "udp");
  EXPECT_EQ(q[0]["answer"], "records");
  EXPECT_EQ(q[1]["type"], "TXT");
  EXPECT_EQ(q[1]["answer"], "nxdomain");
  dns_->Reset();
  EXPECT_TRUE(dns_->Queries().empty());
}

}  // namespace
}  // namespace qx::testpeers
