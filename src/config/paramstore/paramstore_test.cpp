/*
 * Checks how the default configuration is assembled, then runs the client against a parameter
 * store on the loopback interface. The configuration tests hand LoadDefaultConfig a map in place
 * of the process environment and point it at files in a temporary directory. The client tests
 * share a fixture that writes the store's settings, starts it as a Python child process and learns
 * its port from the first line it prints. The store logs the requests it gets, and the paging test
 * reads that log afterwards to check signatures and signed headers.
 */
#include "config/paramstore/paramstore.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fifo.h"
#include "support/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qx::paramstore {
namespace {

using ::testing::HasSubstr;

// The map is captured by value, so the function may outlive the argument. A name that is not in
// the map counts as unset, which is not the same as set to an empty string.
Getenv EnvOf(std::map<std::string, std::string> m) {
  return [m](const std::string& name) -> std::optional<std::string> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LoadDefaultConfigTest, Sources) {
  testsupport::TempDir dir{"paramstore"};
  // One section has blanks around "=" and the other has none; both forms must parse alike.
  const std::string creds = dir.Write("credentials",
                                      "# comment\n"
                                      "[default]\n"
                                      "aws_access_key_id = AKIDDEFAULT\n"
                                      "aws_secret_access_key = secretdefault\n"
                                      "\n"
                                      "[ops]\n"
                                      "aws_access_key_id=AKIDOPS\n"
                                      "aws_secret_access_key=secretops\n"
                                      "aws_session_token=tokops\n");
  // The indented region below "s3 =" must not replace us-east-2. The profile onlyconf is absent
  // from the credentials file, so its keys can come from this file alone.
  const std::string conf = dir.Write("config",
                                     "[default]\n"
                                     "region = eu-west-1\n"
                                     "[profile ops]\n"
                                     "region = us-east-2\n"
                                     "s3 =\n"
                                     "  region = nope\n"
                                     "[profile onlyconf]\n"
                                     "region = ap-south-1\n"
                                     "aws_access_key_id = AKIDCONF\n"
                                     "aws_secret_access_key = secretconf\n");
  const std::map<std::string, std::string> files = {{"AWS_SHARED_CREDENTIALS_FILE", creds},
                                                    {"AWS_CONFIG_FILE", conf}};
  // insert leaves entries that are already there, so a case could name shared files of its own.
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(files.begin(), files.end());
    return EnvOf(more);
  };

  struct Case {
    std::map<std::string, std::string> env;
    std::string key, secret, token, region, endpoint;
  };
  // The first case sets nothing beyond the two file paths, so all its values come from the default
  // sections. The later ones lay variables over that and show which source wins: AWS_REGION over
  // AWS_DEFAULT_REGION, for one, and the SSM endpoint over the general one.
  const Case cases[] = {
      {{}, "AKIDDEFAULT", "secretdefault", "", "eu-west-1", "https://ssm.eu-west-1.amazonaws.com"},
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "secretenv"},
        {"AWS_SESSION_TOKEN", "tokenv"},
        {"AWS_REGION", "us-west-2"}},
       "AKIDENV",
       "secretenv",
       "tokenv",
       "us-west-2",
       "https://ssm.us-west-2.amazonaws.com"},
      // One half of the pair in the environment is not a credential.
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_DEFAULT_REGION", "eu-north-1"}},
       "AKIDDEFAULT",
       "secretdefault",
       "",
       "eu-north-1",
       "https://ssm.eu-north-1.amazonaws.com"},
      {{{"AWS_PROFILE", "ops"}},
       "AKIDOPS",
       "secretops",
       "tokops",
       "us-east-2",
       "https://ssm.us-east-2.amazonaws.com"},
      {{{"AWS_PROFILE", "onlyconf"}},
       "AKIDCONF",
       "secretconf",
       "",
       "ap-south-1",
       "https://ssm.ap-south-1.amazonaws.com"},
      {{{"AWS_REGION", "cn-north-1"}},
       "AKIDDEFAULT",
       "secretdefault",
       "",
       "cn-north-1",
       "https://ssm.cn-north-1.amazonaws.com.cn"},
      {{{"AWS_REGION", "us-east-1"},
        {"AWS_DEFAULT_REGION", "eu-west-3"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}},
       "AKIDDEFAULT",
       "secretdefault",
       "",
       "us-east-1",
       "http://127.0.0.1:1"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2"}},
       "AKIDDEFAULT",
       "secretdefault",
       "",
       "eu-west-1",
       "http://127.0.0.1:2"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadDefaultConfig(with(c.env));
    // A failed load ends the test here, before the result is dereferenced below.
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Creds.AccessKeyID, c.key);
    EXPECT_EQ(cfg->Creds.SecretAccessKey, c.secret);
    EXPECT_EQ(cfg->Creds.SessionToken, c.token);
    EXPECT_EQ(cfg->Region, c.region);
    EXPECT_EQ(cfg->Endpoint, c.endpoint);
  }

  struct Bad {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // With /nonexistent as the config file no profile error arises, since none was named; the load
  // goes on and stops for want of a region. The case without credentials still reads the config
  // file, whose default section holds a region but no keys.
  const Bad bad[] = {
      {{{"AWS_PROFILE", "missing"}}, "failed to get shared config profile, missing"},
      {{{"AWS_CONFIG_FILE", "/nonexistent"}}, "an AWS region is required, but was not found"},
      {{{"AWS_REGION", "evil.example.com/x"}}, "invalid AWS region \"evil.example.com/x\""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}, {"AWS_REGION", "us-east-1"}},
       "failed to retrieve credentials: none in the environment or the shared files"},
      {{{"AWS_ENDPOINT_URL", "file:///etc/passwd"}}, "invalid endpoint URL \"file:///etc/passwd\""},
  };
  for (const auto& c : bad) {
    std::map<std::string, std::string> env = c.env;
    env.insert(files.begin(), files.end());  // the case's own entries win
    auto cfg = LoadDefaultConfig(EnvOf(env));
    ASSERT_FALSE(cfg.ok()) << c.error;
    EXPECT_EQ(cfg.error().message(), c.error);
  }

  // HOME locates both files when nothing names them.
  testsupport::TempDir home{"paramstore-home"};
  ASSERT_EQ(::mkdir((home.Path(".aws")).c_str(), 0700), 0);
  home.Write(".aws/credentials", "[default]\naws_access_key_id=H\naws_secret_access_key=S\n");
  home.Write(".aws/config", "[default]\nregion=sa-east-1\n");
  // HOME is the only variable given, so both paths, the profile and the region must come from
  // defaults and files.
  auto h = LoadDefaultConfig(EnvOf({{"HOME", home.Path(".")}}));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Creds.AccessKeyID, "H");
  EXPECT_EQ(h->Region, "sa-east-1");
}

// Opening a FIFO that has no writer normally blocks the reader, which would hang the start-up.
// Both kinds of file are tried, as they end differently: a shared file is passed over, a CA bundle
// is an error.
TEST(LoadDefaultConfigTest, AFifoInPlaceOfAFileIsNeverWaitedOn) {
  testsupport::TempDir dir{"paramstore"};
  testsupport::Fifo fifo(dir.Path("fifo"));
  // A shared file counts as empty; the environment's credentials serve.
  auto shared = testsupport::CallPastFifo(
      fifo,
      [&] {
        // The region has to be given here, as the config file counts as empty. No profile is
        // named, so finding none in either file is no error.
        return LoadDefaultConfig(EnvOf({{"AWS_SHARED_CREDENTIALS_FILE", fifo.path()},
                                        {"AWS_CONFIG_FILE", fifo.path()},
                                        {"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                        {"AWS_SECRET_ACCESS_KEY", "secretenv"},
                                        {"AWS_REGION", "us-east-1"}}));
      },
      "reading the shared files");
  ASSERT_TRUE(shared.ok()) << shared.error().message();
  EXPECT_EQ(shared->Creds.AccessKeyID, "AKIDENV");
  // The CA bundle is read with the configuration, so that no request waits on it.
  const std::string creds = dir.Write("credentials",
                                      "[default]\naws_access_key_id = A\n"
                                      "aws_secret_access_key = S\n");
  // Credentials and region are valid this time, so that the load gets as far as the bundle, which
  // is its last step.
  auto bundle = testsupport::CallPastFifo(
      fifo,
      [&] {
        return LoadDefaultConfig(EnvOf({{"AWS_SHARED_CREDENTIALS_FILE", creds},
                                        {"AWS_CONFIG_FILE", "/nonexistent"},
                                        {"AWS_REGION", "us-east-1"},
                                        {"AWS_CA_BUNDLE", fifo.path()}}));
      },
      "reading the CA bundle");
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.error().message(),
            "failed to load the CA bundle: read " + fifo.path() + ": not a regular file");
  // A lone header line is no usable certificate, but the load only reads the bytes and hands them
  // on as they are.
  const std::string pem = dir.Write("bundle.pem", "-----BEGIN CERTIFICATE-----\n");
  auto read = LoadDefaultConfig(EnvOf({{"AWS_SHARED_CREDENTIALS_FILE", creds},
                                       {"AWS_CONFIG_FILE", "/nonexistent"},
                                       {"AWS_REGION", "us-east-1"},
                                       {"AWS_CA_BUNDLE", pem}}));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->CABundle, "-----BEGIN CERTIFICATE-----\n");
}

// The loopback parameter store of tests/peers, checking every signature.
class Peer {
 public:
  // Starts the store with pipes on its standard input and output, and returns once it has printed
  // its first line or closed its output. The port is therefore known when the constructor is done;
  // it stays 0 if no "PORT " line came.
  Peer(const std::string& conf_path, const std::string& log_path) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the writing end of its own input, or it would not see end of file
    // when the parent closes the pipe.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = qx::testsupport::SourceDir() + "/tests/peers/ssm_peer.py";
    std::vector<std::string> argv_s = {"/usr/bin/python3", script, conf_path, "--log", log_path};
    // These pointers refer to the strings of argv_s, which must stay unchanged until the spawn.
    // The closing null is how posix_spawn finds the end of the list.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets PATH and nothing else, so no proxy or AWS variable of the caller reaches it.
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env, nullptr};
    // posix_spawn does not search PATH, so argv[0] is an absolute path.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for as long as the store is to run; the destructor closes it as the signal to
    // stop.
    stdin_ = in[1];
    // Read a byte at a time up to the newline. The parent has closed its copy of the writing end,
    // so a child that dies early ends the loop instead of leaving it waiting.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // "PORT 8123" gives 8123, the text from position 5 on.
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  // The input is closed before the wait: a child still waiting for end of file would not exit, and
  // waitpid would not return. Once this is done the port has no listener, which the last case of
  // Failures relies on.
  ~Peer() {
    ::close(stdin_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// One JSON value per line. A file that cannot be opened gives an empty list, and a malformed line
// throws, which fails the test.
std::vector<nlohmann::json> ReadLog(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// GoogleTest builds a new fixture for each test, so each has its own directory, store and log, and
// the log's entries can be counted from zero.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback requests must not go through a proxy of the environment.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    // The secret and the token hold "/", "+" and "=", characters that encoding mistakes would
    // change. Four parameters lie directly below /qx/a/, which makes two pages of two; the deeper
    // one and the one below /qx/b/ must not be returned.
    nlohmann::json conf = {
        {"region", "eu-central-1"},
        {"credentials",
         {{"AKIDPLAIN", {{"secret", "plain/secret+key"}}},
          {"AKIDTEMP", {{"secret", "tempsecret"}, {"token", "session//token=="}}}}},
        {"page_size", 2},
        {"parameters",
         {{"/qx/a/log-level", "6"},
          {"/qx/a/host-id", "42"},
          {"/qx/a/api-token", "t0k"},
          {"/qx/a/empty", ""},
          {"/qx/a/deeper/log-level", "1"},
          {"/qx/b/log-level", "2"}}}};
    conf_ = dir_.Write("conf.json", conf.dump());
    log_ = dir_.Path("log.jsonl");
    peer_ = std::make_unique<Peer>(conf_, log_);
    // A fatal failure in SetUp keeps the test body from running, so no test calls a store that did
    // not start.
    ASSERT_NE(peer_->port(), 0);
  }

  // Fills the configuration by hand, without LoadDefaultConfig, so that a test can pass wrong or
  // partial credentials. It reads the store's port and so needs peer_ to be set.
  ClientConfig Config(std::string key, std::string secret, std::string token = "") {
    ClientConfig c;
    c.Region = "eu-central-1";
    c.Creds = {std::move(key), std::move(secret), std::move(token)};
    c.Endpoint = "http://127.0.0.1:" + std::to_string(peer_->port());
    return c;
  }

  testsupport::TempDir dir_{"paramstore"};
  std::string conf_, log_;
  // Declared last and so destroyed first: the store has exited before its directory object goes
  // away.
  std::unique_ptr<Peer> peer_;
};

// Fetches the same path with temporary and then with plain credentials, so the log holds both
// forms of signed request side by side.
TEST_F(ClientTest, SignedPagesWithAndWithoutSessionToken) {
  for (const auto& [key, secret, token] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"AKIDTEMP", "tempsecret", "session//token=="}, {"AKIDPLAIN", "plain/secret+key", ""}}) {
    auto client = Client::New(Config(key, secret, token));
    ASSERT_TRUE(client.ok());
    std::map<std::string, std::string> got;
    std::vector<std::string> tokens;
    std::string next;
    // The first request carries an empty token and each later one the token of the page before; an
    // empty token in the answer ends the loop.
    do {
      auto page = (*client)->GetParametersByPath({"/qx/a/", true, next});
      ASSERT_TRUE(page.ok()) << page.error().message();
      EXPECT_LE(page->Parameters.size(), 2u);
      for (const auto& p : page->Parameters) got[p.Name] = p.Value;
      next = page->NextToken;
      tokens.push_back(next);
    } while (!next.empty());
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"/qx/a/api-token", "t0k"},
                                                       {"/qx/a/empty", ""},
                                                       {"/qx/a/host-id", "42"},
                                                       {"/qx/a/log-level", "6"}}));
    // The tokens as returned: the first page points to the second, and the second has nothing
    // after it.
    EXPECT_EQ(tokens, (std::vector<std::string>{"tok2", ""}));
  }
  auto log = ReadLog(log_);
  // Two clients with two pages each: entries 0 and 1 belong to AKIDTEMP, 2 and 3 to AKIDPLAIN.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& r : log) {
    // The default of false makes a missing field fail the check instead of throwing.
    EXPECT_EQ(r.value("signature_ok", false), true) << r.dump();
    EXPECT_EQ(r.value("with_decryption", false), true);
    EXPECT_EQ(r.value("path", ""), "/qx/a/");
  }
  EXPECT_EQ(log[0]["access_key"], "AKIDTEMP");
  // This is the page token sent with the second request, not the session token.
  EXPECT_EQ(log[1]["token"], "tok2");
  // With temporary credentials the session token's header has to be among the signed ones; entry
  // 2, sent without a token, must not list it. Signature Version 4 wants the names sorted.
  EXPECT_EQ(log[0]["signed_headers"],
            nlohmann::json::parse(
                R"(["content-type","host","x-amz-date","x-amz-security-token","x-amz-target"])"));
  EXPECT_EQ(log[2]["signed_headers"],
            nlohmann::json::parse(R"(["content-type","host","x-amz-date","x-amz-target"])"));
}

// Covers refusals by the store and a connection that cannot be made. A wrong secret does not stop
// New; the error comes with the call.
TEST_F(ClientTest, Failures) {
  auto wrong = Client::New(Config("AKIDPLAIN", "not-the-secret"));
  ASSERT_TRUE(wrong.ok());
  auto r = (*wrong)->GetParametersByPath({"/qx/a/", true, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "operation error SSM: GetParametersByPath, https response error StatusCode: 400, api "
            "error InvalidSignatureException: The request signature we calculated does not match "
            "the signature you provided.");
  // The code carries the bare name of the service's exception, so a caller need not search the
  // message for it.
  EXPECT_EQ(r.error().code(), "InvalidSignatureException");
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("not-the-secret")));

  // A key ID that the store's settings do not list; it gets a different code from a known ID with
  // a wrong secret.
  auto unknown = Client::New(Config("AKIDNOBODY", "x"));
  r = (*unknown)->GetParametersByPath({"/qx/a/", true, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "UnrecognizedClientException");

  // A missing session token is refused by the store.
  auto no_token = Client::New(Config("AKIDTEMP", "tempsecret"));
  r = (*no_token)->GetParametersByPath({"/qx/a/", true, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "UnrecognizedClientException");

  // Nobody listening.
  ClientConfig closed = Config("AKIDPLAIN", "plain/secret+key");
  // The configuration was built before this, as Config reads the port from peer_. The reset waits
  // for the child to exit, so the request below finds nobody there.
  peer_.reset();
  auto refused = Client::New(closed);
  r = (*refused)->GetParametersByPath({"/qx/a/", true, ""});
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, up to the port, which is not fixed in the test.
  EXPECT_THAT(r.error().message(),
              HasSubstr("operation error SSM: GetParametersByPath, request send failed, Post "
                        "http://127.0.0.1:"));
}

}  // namespace
}  // namespace qx::paramstore
