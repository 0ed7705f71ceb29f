/*
 * Posts query samples to the gateway and reads back the hashes and counters. The first Record
 * table maps the samples to JSON keys for the request, the second maps the keys of the reply. The
 * gateway address is one process-wide guarded string that the request code reaches through
 * BaseURI, so SetBaseURI has to run before the first request.
 */
#include "security-gateway/client/sgclient.h"

#include "api-client/recordcodec.h"
#include "core/runtime/mutex.h"

namespace qx::apiclient::recordcodec {

// The tables keep one field a line, which the formatter would pack into columns.
// clang-format off

template <>
struct Record<sgclient::QuerySample> {
  using R = sgclient::QuerySample;
  static constexpr std::string_view kPackage = "client";
  static constexpr std::string_view kName = "QuerySample";
  // An empty qxsgId drops its key, while an empty planErrMsg is still written as "".
  static constexpr auto kFields = std::tuple{
      Key("text", &R::Text),
      Key("plan", &R::Plan),
      Key("planErrMsg", &R::PlanErrMsg),
      OmitEmpty("qxsgId", &R::QxSgID),
  };
};

template <>
struct Record<sgclient::SaveSamplesResponse> {
  using R = sgclient::SaveSamplesResponse;
  // Both names show up in decode errors, as in "client.SaveSamplesResponse", so renaming them
  // changes the texts callers see.
  static constexpr std::string_view kPackage = "client";
  static constexpr std::string_view kName = "SaveSamplesResponse";
  static constexpr auto kFields = std::tuple{
      Key("hashes", &R::hashes),
      Key<Int64>("known", &R::known),
      Key<Int64>("queued", &R::queued),
      Key<Int64>("overload", &R::overload),
  };
};

// clang-format on

}  // namespace qx::apiclient::recordcodec

namespace qx::sgclient {

using runtime::Result;

namespace {

runtime::Guarded<std::string> g_base_uri;

}  // namespace

void SetBaseURI(std::string uri) { g_base_uri.Set(std::move(uri)); }

std::string BaseURI() { return g_base_uri.Get(); }

namespace {
// Holds the function BaseURI, not its result, because no address is set yet when this constant is
// built.
const apiclient::Dialect kGatewayDialect{&BaseURI, kAPIVersion,
                                         "sg-client does not follow HTTP redirects", false,
                                         "pellucor-go-sg-client/v0.1"};
}  // namespace

Client::Client(std::string token) : BaseClient(kGatewayDialect, std::move(token)) {}

std::shared_ptr<Client> NewClient(std::string token) {
  return std::make_shared<Client>(std::move(token));
}

Result<std::string> EncodeSamples(const std::vector<QuerySample>& records) {
  apiclient::JsonWriter w;
  apiclient::recordcodec::EncodeValue(w, records);
  return std::move(w).Finish();
}

apiclient::ReplyOf<SaveSamplesResponse> QueriesService::SaveSamples(
    const std::vector<QuerySample>& records) {
  SaveSamplesResponse out;
  // The callback fills out while makeRequest runs, so out may be moved into the result only
  // afterwards.
  apiclient::Reply r =
      c_->makeRequest("POST", "/queries/samples", {}, apiclient::Body::Json(EncodeSamples(records)),
                      apiclient::Target::Json([&](std::string_view v) {
                        return apiclient::recordcodec::DecodeText(v, &out);
                      }));
  return apiclient::ReplyOf<SaveSamplesResponse>(std::move(r), std::move(out));
}

}  // namespace qx::sgclient
