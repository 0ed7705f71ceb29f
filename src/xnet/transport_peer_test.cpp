// The transport on its own against the recording HTTPS peer.
#include <gtest/gtest.h>

#include <cstring>

#include "peers/peers.h"
#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qx::xnet {
namespace {

TEST(PeerTransport, HTTP11GzipRepliesAndChunkedBodies) {
  testpeers::HttpsPeer peer;
  testing::SetSystemRootsFile(peer.ca_file());
  ASSERT_TRUE(NetSetup(Settings{}).ok());
  peer.SetRules(R"({"/gz": {"body": "hello", "gzip": true}, "/plain": {"body": "hi"}})");

  Request get;
  get.method = "GET";
  get.url = peer.url() + "/gz";
  Outcome a = RoundTrip(get);
  ASSERT_FALSE(a.error) << a.error->message();
  EXPECT_EQ(a.response->body, "hello");  // undone by the transport
  EXPECT_TRUE(a.response->uncompressed);
  EXPECT_EQ(a.response->content_length, -1);
  EXPECT_FALSE(a.response->header.Has("Content-Encoding"));

  Request own;
  own.method = "GET";
  own.url = peer.url() + "/gz";
  own.header.Set("Accept-Encoding", "gzip");
  Outcome b = RoundTrip(own);
  ASSERT_FALSE(b.error);
  EXPECT_NE(b.response->body, "hello");  // asked for explicitly: left compressed
  EXPECT_EQ(b.response->header.Get("Content-Encoding"), "gzip");

  class Chunks : public BodyReader {
   public:
    runtime::Result<size_t> Read(char* buf, size_t n) override {
      if (sent_ >= 3 || n < 4) return size_t{0};
      ++sent_;
      std::memcpy(buf, "abcd", 4);
      return size_t{4};
    }
    int sent_ = 0;
  } chunks;
  Request put;
  put.method = "PUT";
  put.url = peer.url() + "/plain";
  put.stream = &chunks;
  Outcome c = RoundTrip(put);
  ASSERT_FALSE(c.error) << c.error->message();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(testpeers::HeaderOf(reqs[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["body"], "abcdabcdabcd");
  EXPECT_EQ(testpeers::HeaderOf(reqs[2], "Transfer-Encoding"), "chunked");
  testing::SetSystemRootsFile("");
}

}  // namespace
}  // namespace qx::xnet
