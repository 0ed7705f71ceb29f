#include "agents/dbconnectors/mongo-connector/uri.h"

#include <gtest/gtest.h>

namespace qx::mongoconnector {
namespace {

TEST(MongoClientOptions, HostsAndPorts) {
  struct Case {
    std::string host;
    bool ok;
    std::string ipv6;
  } cases[] = {
      {"db1", true, ""},
      {"db-1.example.com", true, ""},
      {"db1.example.com.", true, ""},
      {"127.0.0.1", true, ""},
      {"::1", true, "::1"},
      {"[::1]", true, "::1"},
      {"[2001:db8::1]", true, "2001:db8::1"},
      {"", false, ""},
      {"h/?authMechanism=PLAIN&x=", false, ""},
      {"h@evil", false, ""},
      {"h,other", false, ""},
      {"h:27017", false, ""},
      {"%", false, ""},
      {"'%'", false, ""},
      {"a..b", false, ""},
      {"-a", false, ""},
      {"[::1", false, ""},
      {"[db1]", false, ""},
      {"h%2F", false, ""},
      {std::string(254, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    std::string v6;
    EXPECT_EQ(ValidHost(c.host, &v6), c.ok) << c.host;
    EXPECT_EQ(v6, c.ipv6) << c.host;
  }
  EXPECT_TRUE(ValidDatabaseName("admin"));
  for (const char* bad : {"", "a.b", "a b", "a$", "a/b", "a\\b", "a\"b"}) {
    EXPECT_FALSE(ValidDatabaseName(bad)) << bad;
  }
  // A host that would change the connection fails before anything is made.
  ClientOptions o;
  o.host = "h/?authMechanism=PLAIN&x=";
  auto c = Client::Create(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "invalid host \"h/?authMechanism=PLAIN&x=\"");
  o.host = "127.0.0.1";
  o.port = 0;
  EXPECT_FALSE(Client::Create(o).ok());
}

}  // namespace
}  // namespace qx::mongoconnector
