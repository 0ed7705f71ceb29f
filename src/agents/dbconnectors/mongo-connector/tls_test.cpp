#include "agents/dbconnectors/mongo-connector/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime/readfile.h"
#include "support/captured_log.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::mongoconnector {
namespace {

// A CA and a certificate signed by it with its key, and a second key, made with openssl.
class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("tls-test");
    const std::string d = dir_->path();
    const std::string q = " >/dev/null 2>&1";
    auto run = [&](const std::string& cmd) { ASSERT_EQ(std::system((cmd + q).c_str()), 0) << cmd; };
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=ca");
    run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/client.key -out " + d +
        "/client.csr -subj /CN=client");
    run("openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/client.crt -days 2");
    run("openssl genpkey -algorithm RSA -out " + d + "/other.key");
    dir_->Write("client.pem", Read("client.crt") + Read("client.key"));
    dir_->Write("mismatch.pem", Read("client.crt") + Read("other.key"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Read(const std::string& name) {
    return runtime::ReadWholeFile(dir_->Path(name), 1 << 20).value();
  }
  static inline testsupport::TempDir* dir_ = nullptr;
};

TEST_F(Certs, KeyPairs) {
  struct Case {
    std::string pem;
    std::optional<std::string> err;
  } cases[] = {
      {Read("client.pem"), std::nullopt},
      {"junk before\n" + Read("client.key") + Read("client.crt"), std::nullopt},
      {Read("client.crt"),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {Read("client.key"),
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"", "tls: failed to find any PEM data in certificate input"},
      {"not a pem at all", "tls: failed to find any PEM data in certificate input"},
      {Read("mismatch.pem"), "tls: private key does not match public key"},
      {Read("client.crt") + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckKeyPair(c.pem), c.err) << c.pem.substr(0, 40);
  EXPECT_EQ(CountCertificates(Read("ca.pem") + Read("client.crt")), 2);
  EXPECT_EQ(CountCertificates(Read("client.key")), 0);
  EXPECT_EQ(CountCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), 0);
}

TEST_F(Certs, PrepareReportsAndDecides) {
  testsupport::CapturedLog log;
  auto ok = PrepareTLS(dir_->Path("ca.pem"), dir_->Path("client.pem"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ca_file, dir_->Path("ca.pem"));
  EXPECT_EQ(ok->pem_file, dir_->Path("client.pem"));

  // Nothing given: the system's authorities, no client certificate.
  auto none = PrepareTLS("", "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->ca_file.empty() && none->pem_file.empty());
  EXPECT_TRUE(log.Has("[INFO] TLS enabled but no tlsCAFile"));
  EXPECT_TRUE(log.Has("[INFO] TLS enabled but no tlsCertificateKeyFile"));

  // A CA file that cannot be used fails the attempt; trust is never widened.
  auto missing = PrepareTLS(dir_->Path("nope.pem"), "");
  ASSERT_FALSE(missing.ok());
  const std::string line = "cannot read tlsCAFile \"" + dir_->Path("nope.pem") + "\": open " +
                           dir_->Path("nope.pem") + ": no such file or directory";
  EXPECT_EQ(missing.error().message(), line);
  EXPECT_TRUE(log.Has("[WARN] " + line));
  auto empty = PrepareTLS(dir_->Path("client.key"), "");
  ASSERT_FALSE(empty.ok());
  const size_t len = Read("client.key").size();
  EXPECT_TRUE(log.Has("[WARN] AppendCertsFromPEM: invalid tlsCAFile \"" + dir_->Path("client.key") +
                      "\" (len " + std::to_string(len) + ")"));

  // Certificate and CA swapped: warned, and the attempt goes on without a client certificate.
  auto swapped = PrepareTLS(dir_->Path("ca.pem"), dir_->Path("ca.pem"));
  ASSERT_TRUE(swapped.ok());
  EXPECT_TRUE(swapped->pem_file.empty());
  EXPECT_TRUE(
      log.Has("[WARN] X509KeyPair: tls: found a certificate rather than a key in the PEM "
              "for the private key"));
  EXPECT_TRUE(log.Has("[WARN] Possible reason: swapping tlsCertificateKeyFile and tlsCAFile"));

  auto unreadable = PrepareTLS("", dir_->Path("nope.pem"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(),
            "reading PEM: open " + dir_->Path("nope.pem") + ": no such file or directory");
}

TEST_F(Certs, AFifoInPlaceOfAFileFailsTheAttemptAtOnce) {
  testsupport::CapturedLog log;
  testsupport::Fifo fifo(dir_->Path("fifo.pem"));
  const std::string refused = "read " + fifo.path() + ": not a regular file";
  auto ca = testsupport::CallPastFifo(
      fifo, [&] { return PrepareTLS(fifo.path(), ""); }, "reading the CA file");
  ASSERT_FALSE(ca.ok());
  EXPECT_EQ(ca.error().message(), "cannot read tlsCAFile \"" + fifo.path() + "\": " + refused);
  auto key = testsupport::CallPastFifo(
      fifo, [&] { return PrepareTLS(dir_->Path("ca.pem"), fifo.path()); }, "reading the key file");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "reading PEM: " + refused);
}

}  // namespace
}  // namespace qx::mongoconnector
