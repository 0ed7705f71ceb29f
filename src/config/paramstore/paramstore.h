// A client for the one call of the AWS parameter store (SSM) that the option registry makes:
// GetParametersByPath, one HTTPS POST per page signed with AWS Signature Version 4.
//
//   auto client = paramstore::NewDefaultClient();   // environment and shared files
//   if (!client.ok()) return client.error();
//   auto page = (*client)->GetParametersByPath({"/qx/", true, ""});
//
// Configuration, as the AWS tools read it:
// - credentials: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN; else the
//   profile AWS_PROFILE (default "default") of the shared credentials file
//   (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials), else of the shared config file
//   (AWS_CONFIG_FILE, default ~/.aws/config). The instance-metadata source is not provided.
// - region: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's "region" in the shared
//   config file.
// - endpoint: AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL, else https://ssm.<region>.amazonaws.com.
// - certificate authorities: AWS_CA_BUNDLE, else the system's.
// The HTTP client's standard proxy variables apply.
//
// Thread safety: a Client serves one caller at a time (the main task during start-up).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/result.h"

namespace qx::paramstore {

struct GetParametersByPathInput {
  std::string Path;
  bool WithDecryption = false;
  std::string NextToken;  // empty for the first page
};

struct Parameter {
  std::string Name;
  std::string Value;  // empty when the parameter has none
};

struct GetParametersByPathOutput {
  std::vector<Parameter> Parameters;
  std::string NextToken;  // empty on the last page
};

// The store's call, as the registry uses it.
class API {
 public:
  virtual ~API() = default;
  virtual runtime::Result<GetParametersByPathOutput> GetParametersByPath(
      const GetParametersByPathInput& input) = 0;
};

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};

struct ClientConfig {
  std::string Region;
  Credentials Creds;
  std::string Endpoint;  // base URL of the service
  std::string CABundle;  // trusted certificates (PEM); empty for the system's
};

// Looks up an environment variable.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
std::optional<std::string> ProcessGetenv(const std::string& name);

// The default configuration. Errors: a named profile found in neither shared file ("failed to
// get shared config profile, <name>"), no region, a region that is not a region name, no
// credentials, a CA bundle (AWS_CA_BUNDLE) that cannot be read ("failed to load the CA bundle:
// read <path>: not a regular file", ...). A shared file that cannot be read counts as empty.
runtime::Result<ClientConfig> LoadDefaultConfig(const Getenv& getenv = ProcessGetenv);

class Client : public API {
 public:
  // Fails when the HTTP client cannot be set up.
  static runtime::Result<std::unique_ptr<Client>> New(ClientConfig config);
  ~Client() override;

  runtime::Result<GetParametersByPathOutput> GetParametersByPath(
      const GetParametersByPathInput& input) override;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// LoadDefaultConfig and Client::New over the process environment.
runtime::Result<std::unique_ptr<API>> NewDefaultClient();

}  // namespace qx::paramstore
