// The security-gateway client: posts query sample texts and plans to the customer's gateway,
// which keeps them and answers with one hash per record.
//
//   sgclient::SetBaseURI(gateway_uri);
//   auto sg = sgclient::NewClient("");
//   auto r = sg->Queries.SaveSamples(records);   // POST <base>/v1/queries/samples
//   if (r.ok()) use r->hashes
//
// Requests go over the process-wide transport (proxies and root certificates of NetSetup), with
// the cloud API client's request code (apiclient::BaseClient).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/apiclient.h"
#include "api-client/json.h"
#include "core/runtime/result.h"

namespace qx::sgclient {

inline constexpr std::string_view kAPIVersion = "v1";
inline constexpr std::string_view kClientVersion = "v0.1";

void SetBaseURI(std::string uri);
std::string BaseURI();

struct QuerySample {
  std::string Text;
  apiclient::RawJson Plan;  // inserted as it is (compacted); empty is written as null
  std::string PlanErrMsg;
  std::string QxSgID;  // "qxsgId", left out when empty
};

struct SaveSamplesResponse {
  std::vector<std::string> hashes;  // one per record sent, in their order
  int64_t known = 0;
  int64_t queued = 0;
  int64_t overload = 0;
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // The reply is decoded also for a status error.
  apiclient::ReplyOf<SaveSamplesResponse> SaveSamples(const std::vector<QuerySample>& records);

 private:
  Client* c_;
};

// The gateway's client: the cloud client's request code with the gateway's address ("v1"),
// user agent and redirect text, and a status error without the byte count.
class Client : public apiclient::BaseClient {
 public:
  explicit Client(std::string token);

  QueriesService Queries{this};
};

std::shared_ptr<Client> NewClient(std::string token);

// The JSON form of a list of records (fails on a plan that is not valid JSON).
runtime::Result<std::string> EncodeSamples(const std::vector<QuerySample>& records);

}  // namespace qx::sgclient
