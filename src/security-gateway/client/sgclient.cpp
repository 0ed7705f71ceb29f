#include "security-gateway/client/sgclient.h"

#include <nlohmann/json.hpp>

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"

namespace qx::sgclient {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

runtime::Mutex g_base_mu;
std::string g_base_uri QX_GUARDED_BY(g_base_mu);

Status DecodeResponse(std::string_view text, SaveSamplesResponse* out) {
  using json = nlohmann::ordered_json;
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON");
  if (v.is_null()) return runtime::OkStatus();
  auto type_error = [](const std::string& got, const char* field, const char* type) {
    return Error("json: cannot unmarshal " + got + " into Go struct field SaveSamplesResponse." +
                 field + " of type " + type);
  };
  if (!v.is_object())
    return Error("json: cannot unmarshal " + std::string(v.type_name()) +
                 " into Go value of type client.SaveSamplesResponse");
  std::optional<Error> err;
  for (const auto& [k, e] : v.items()) {
    const std::string key = gofmt::ToLower(k);  // Go matches field names case-insensitively
    if (key == "hashes") {
      if (e.is_null()) continue;
      if (!e.is_array()) {
        if (!err) err = type_error(e.type_name(), "hashes", "[]string");
        continue;
      }
      out->hashes.clear();
      for (const auto& h : e) {
        if (h.is_string()) {
          out->hashes.push_back(h.get<std::string>());
        } else {
          out->hashes.emplace_back();
          if (!h.is_null() && !err) err = type_error(h.type_name(), "hashes", "string");
        }
      }
    } else if (key == "known" || key == "queued" || key == "overload") {
      int64_t* dst = key == "known" ? &out->known : key == "queued" ? &out->queued : &out->overload;
      if (e.is_null()) continue;
      if (!e.is_number_integer()) {
        if (!err)
          err =
              type_error(e.is_number() ? "number " + e.dump() : e.type_name(), k.c_str(), "int64");
        continue;
      }
      *dst = e.get<int64_t>();
    }
  }
  if (err) return *err;
  return runtime::OkStatus();
}

}  // namespace

void SetBaseURI(std::string uri) {
  runtime::MutexLock l(g_base_mu);
  g_base_uri = std::move(uri);
}

std::string BaseURI() {
  runtime::MutexLock l(g_base_mu);
  return g_base_uri;
}

namespace {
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
  if (records.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : records) {
      w.BeginObject();
      w.Key("text");
      w.String(s.Text);
      w.Key("plan");
      w.Raw(s.Plan);  // empty: null
      w.Key("planErrMsg");
      w.String(s.PlanErrMsg);
      if (!s.QxSgID.empty()) {
        w.Key("qxsgId");
        w.String(s.QxSgID);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  return std::move(w).Finish();
}

apiclient::ReplyOf<SaveSamplesResponse> QueriesService::SaveSamples(
    const std::vector<QuerySample>& records) {
  SaveSamplesResponse out;
  apiclient::Reply r = c_->makeRequest(
      "POST", "/queries/samples", {}, apiclient::Body::Json(EncodeSamples(records)),
      apiclient::Target::Json([&](std::string_view v) { return DecodeResponse(v, &out); }));
  return apiclient::ReplyOf<SaveSamplesResponse>(std::move(r), std::move(out));
}

}  // namespace qx::sgclient
