// The security-gateway client: posts query sample texts and plans to the customer's gateway,
// which keeps them and answers with one hash per record.
//
//   sgclient::SetBaseURI(gateway_uri);
//   auto sg = sgclient::NewClient("");
//   auto r = sg->Queries.SaveSamples(records);   // POST <base>/v1/queries/samples
//   if (r.ok()) use r.hashes
//
// Requests go over the process-wide transport (proxies and root certificates of NetSetup).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/apiclient.h"
#include "core/runtime/result.h"

namespace qx::sgclient {

inline constexpr std::string_view kAPIVersion = "v1";
inline constexpr std::string_view kClientVersion = "v0.1";

void SetBaseURI(std::string uri);
std::string BaseURI();

struct QuerySample {
  std::string Text;
  std::string Plan;  // JSON text inserted as it is (compacted); empty is written as null
  std::string PlanErrMsg;
  std::string QxSgID;  // "qxsgId", left out when empty
};

struct SaveSamplesResult {
  std::vector<std::string> hashes;
  int64_t known = 0;
  int64_t queued = 0;
  int64_t overload = 0;
  std::optional<apiclient::ApiResponse> response;
  std::optional<runtime::Error> error;
  bool ok() const { return !error.has_value(); }
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  SaveSamplesResult SaveSamples(const std::vector<QuerySample>& records);

 private:
  Client* c_;
};

class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::map<std::string, std::string> Headers;
  QueriesService Queries{this};

  void SetReadOnly(bool on) { read_only_ = on; }
  void SetLog(std::shared_ptr<apiclient::Logger> log) { log_ = std::move(log); }
  void SetTimeoutForTesting(std::chrono::milliseconds t) { timeout_ = t; }

  apiclient::Reply makeRequest(std::string_view method, std::string_view path,
                               const apiclient::StringMap& query, const apiclient::Body& body,
                               const apiclient::Target& result);

 private:
  std::string token_;
  bool gzip_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::shared_ptr<apiclient::Logger> log_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
};

std::shared_ptr<Client> NewClient(std::string token);

// The JSON form of a list of records (fails on a plan that is not valid JSON).
runtime::Result<std::string> EncodeSamples(const std::vector<QuerySample>& records);

}  // namespace qx::sgclient
