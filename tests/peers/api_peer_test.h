// The base of tests that talk to the recording HTTPS peer through the process-wide transport
// and the cloud API client: one peer per test suite, no proxy variables, the peer's CA as the
// system roots, and the API client's base address on the peer.
//
//   class PeerChecks : public testpeers::ApiPeerTest {
//    protected:
//     void SetUp() override { ConnectToPeer(); api_ = apiclient::NewClient("tok"); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api-client/apiclient.h"
#include "peers/peers.h"
#include "xnet/xnet.h"

namespace qx::testpeers {

class ApiPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new HttpsPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void TearDown() override { xnet::testing::SetSystemRootsFile(""); }

  // Resets the peer (no rules, no recorded requests) and points the transport and the API
  // client at it.
  void ConnectToPeer() {
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                          "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    xnet::testing::SetSystemRootsFile(peer_->ca_file());
    ASSERT_TRUE(xnet::NetSetup(xnet::Settings{}).ok());
    peer_->SetRules("{}");
    peer_->Reset();
    apiclient::SetBaseURI(peer_->url());
  }

  static inline HttpsPeer* peer_ = nullptr;
};

}  // namespace qx::testpeers
