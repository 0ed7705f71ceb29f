#include "security-gateway/client/sgclient.h"

#include <nlohmann/json.hpp>

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "xnet/transport.h"

namespace qx::sgclient {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

runtime::Mutex g_base_mu;
std::string g_base_uri QX_GUARDED_BY(g_base_mu);

Result<std::string> ReadAll(apiclient::Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string QueryString(const apiclient::StringMap& q) {
  if (q.empty()) return "";
  return apiclient::buildQueryString(q);
}

Status DecodeResponse(std::string_view text, SaveSamplesResult* out) {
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

Client::Client(std::string token) : token_(std::move(token)) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", "pellucor-go-sg-client/" + std::string(kClientVersion)},
  };
}

std::shared_ptr<Client> NewClient(std::string token) {
  return std::make_shared<Client>(std::move(token));
}

apiclient::Reply Client::makeRequest(std::string_view method, std::string_view path,
                                     const apiclient::StringMap& query, const apiclient::Body& body,
                                     const apiclient::Target& result) {
  apiclient::Reply r;
  if (read_only_ && method != "GET" && method != "HEAD") {
    r.response = apiclient::ApiResponse{200, "200 OK", {}, -1};
    return r;
  }
  xnet::Request req;
  req.method = std::string(method);
  req.timeout = timeout_;
  req.redirect_refusal = "sg-client does not follow HTTP redirects";
  std::string content_type = "application/json";
  std::string content_encoding;
  std::string payload;
  if (body.json()) {
    if (!body.json()->ok()) {
      r.error = body.json()->error();
      return r;
    }
    payload = **body.json();
    if (gzip_) {
      auto gz = apiclient::gzipBytes(payload, compression_level_);
      if (!gz.ok()) {
        r.error = gz.error();
        return r;
      }
      payload = std::move(*gz);
      content_encoding = "gzip";
    }
    req.body = &payload;
  } else if (body.stream()) {
    const auto& s = *body.stream();
    content_type = s.contentType;
    content_encoding = s.contentEncoding;
    auto all = ReadAll(*s.reader);
    s.reader->Close();
    if (!all.ok()) {
      r.error = all.error();
      return r;
    }
    payload = std::move(*all);
    if (s.gzipIt) {
      auto gz = apiclient::gzipBytes(payload, compression_level_);
      if (!gz.ok()) {
        r.error = gz.error();
        return r;
      }
      payload = std::move(*gz);
      content_encoding = "gzip";
    }
    req.body = &payload;
  }
  req.url = BaseURI() + "/" + std::string(kAPIVersion) + std::string(path) + QueryString(query);
  for (const auto& [k, v] : Headers) req.header.Set(k, v);
  req.header.Set("Content-Type", content_type);
  if (!content_encoding.empty()) req.header.Set("Content-Encoding", content_encoding);

  xnet::Outcome out = xnet::RoundTrip(req);
  r.error = std::move(out.error);
  if (!out.response) {
    if (!r.error) r.error = Error("HTTP nil response");
    return r;
  }
  xnet::Response& resp = *out.response;
  if (!r.error && resp.status_code > 299) r.error = Error("HTTP Status Code: " + resp.status);
  if (!result.is_none() && resp.content_length != 0 && method != "HEAD" && result.decode()) {
    auto ext = apiclient::ScanFirstValue(resp.body);
    std::optional<Error> failure;
    if (!ext.ok()) {
      if (!(ext.error().message() == "EOF" && resp.content_length < 0)) failure = ext.error();
    } else {
      auto st =
          result.decode()(std::string_view(resp.body).substr(ext->first, ext->second - ext->first));
      if (!st.ok()) failure = st.error();
    }
    if (failure && !r.error) r.error = std::move(failure);
  }
  r.response = apiclient::ApiResponse{resp.status_code, resp.status, std::move(resp.header),
                                      resp.content_length};
  return r;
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

SaveSamplesResult QueriesService::SaveSamples(const std::vector<QuerySample>& records) {
  SaveSamplesResult out;
  apiclient::Reply r = c_->makeRequest(
      "POST", "/queries/samples", {}, apiclient::Body::Json(EncodeSamples(records)),
      apiclient::Target::Json([&](std::string_view v) { return DecodeResponse(v, &out); }));
  out.response = std::move(r.response);
  out.error = std::move(r.error);
  return out;
}

}  // namespace qx::sgclient
