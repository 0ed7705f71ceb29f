// GetParametersByPath over libcurl, signed by curl's SigV4 support.
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "config/paramstore/paramstore.h"
#include "core/curl/handles.h"

namespace qx::paramstore {
namespace {

// Covers the whole transfer, connecting included, so the shorter connect limit below is what ends
// an attempt on an unreachable host. Both are long because curl reads these options as long from a
// variadic call.
constexpr long kTimeoutSeconds = 60;
constexpr long kConnectTimeoutSeconds = 10;
// A page holds at most ten parameters; a reply beyond this is not a page.
constexpr size_t kMaxReply = 8 << 20;
constexpr int kMaxReplyDepth = 32;
constexpr const char* kOp = "operation error SSM: GetParametersByPath, ";

using curl::UniqueEasy;
using curl::UniqueSlist;

// curl copies the text and returns the head of the list, or null with the old list untouched and
// still owned by `list`. On success the old head is released first, because resetting to the same
// pointer would free the list that was just extended.
bool Append(UniqueSlist& list, const std::string& header) {
  curl_slist* head = curl_slist_append(list.get(), header.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

// The static runs curl_global_init once, even with several threads arriving together. A failure is
// remembered too, so later calls return false without a retry.
bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Reply {
  std::string body;
  bool too_large = false;
};

// A return value other than n makes curl abort the transfer with a write error. The size is tested
// before the append, so body never grows past kMaxReply, and the flag tells the caller why the
// transfer stopped.
size_t OnData(char* data, size_t size, size_t nmemb, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t n = size * nmemb;
  if (r->body.size() + n > kMaxReply) {
    r->too_large = true;
    return 0;
  }
  r->body.append(data, n);
  return n;
}

// The URL of the service's one resource, "/".
std::string RequestURL(const std::string& endpoint) {
  const size_t scheme_end = endpoint.find("://");
  const size_t path = endpoint.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  return path == std::string::npos ? endpoint + "/" : endpoint;
}

using json = nlohmann::json;

// A reply document, refusing nesting that no reply has.
runtime::Result<json> ParseReply(const std::string& body) {
  bool too_deep = false;
  // Returning false only drops the value at that depth and parsing goes on, so the flag is needed
  // to refuse the document as a whole.
  json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxReplyDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json doc = json::parse(body, limit, /*allow_exceptions=*/false);
  if (doc.is_discarded() || too_deep) return runtime::Error(std::string(kOp) + "malformed reply");
  return doc;
}

// A non-object, a missing key and a value of another type all give an empty string, so callers
// can't tell these from a member that is present but empty.
std::string StringMember(const json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An error body need not be JSON. If it doesn't parse, the document is not an object, and the
// error keeps "UnknownError" with an empty message.
runtime::Error APIError(long status, const std::string& body) {
  std::string type = "UnknownError";
  std::string message;
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    std::string t = StringMember(doc, "__type");
    // Keeps what follows the last '#', so "some.namespace#ThrottlingException" becomes
    // "ThrottlingException". Text without '#' is kept whole.
    if (auto p = t.rfind('#'); p != std::string::npos) t.erase(0, p + 1);
    if (!t.empty()) type = t;
    message = StringMember(doc, "message");
    if (message.empty()) message = StringMember(doc, "Message");
  }
  return runtime::Error(fmt::format("{}https response error StatusCode: {}, api error {}: {}", kOp,
                                    status, type, message),
                        type);
}

}  // namespace

// An easy handle must not be used by two threads at once, so calls on one client have to be
// serialized by its users.
struct Client::Impl {
  ClientConfig config;
  UniqueEasy easy;  // kept across pages so that the connection is reused
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// Sends nothing: a wrong endpoint or bad credentials show up only in the first request.
runtime::Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  if (!GlobalInit()) return runtime::Error("failed to create ssm client: curl_global_init");
  UniqueEasy easy(curl_easy_init());
  if (!easy) return runtime::Error("failed to create ssm client: curl_easy_init");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->easy = std::move(easy);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

runtime::Result<GetParametersByPathOutput> Client::GetParametersByPath(
    const GetParametersByPathInput& input) {
  const ClientConfig& cfg = impl_->config;
  CURL* h = impl_->easy.get();
  // Clears the options of the previous call, among them the pointer to its local reply, but keeps
  // open connections for reuse.
  curl_easy_reset(h);

  json request = {{"Path", input.Path}, {"WithDecryption", input.WithDecryption}};
  if (!input.NextToken.empty()) request["NextToken"] = input.NextToken;
  // Invalid UTF-8 in the path or token becomes the replacement character; the default handler
  // would throw.
  const std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);

  // Exactly the headers that are sent: the signature covers every listed header.
  UniqueSlist headers;
  bool ok = Append(headers, "Content-Type: application/x-amz-json-1.1") &&
            Append(headers, "X-Amz-Target: AmazonSSM.GetParametersByPath");
  if (ok && !cfg.Creds.SessionToken.empty()) {
    ok = Append(headers, "X-Amz-Security-Token: " + cfg.Creds.SessionToken);
  }
  if (!ok) return runtime::Error(std::string(kOp) + "out of memory");

  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = RequestURL(cfg.Endpoint);
  // Naming region and service keeps curl from deriving them from the host name, which a custom
  // endpoint need not contain. Region eu-west-1 gives "aws:amz:eu-west-1:ssm".
  const std::string sigv4 = "aws:amz:" + cfg.Region + ":ssm";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature is bound to this host, so a redirect is not followed and ends in APIError like
  // other statuses than 200.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The size must be set before the body, since CURLOPT_COPYPOSTFIELDS copies that many bytes at
  // once.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, cfg.Creds.AccessKeyID.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.Creds.SecretAccessKey.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // With NOCOPY curl reads the bytes in place; they belong to impl_->config and outlive the
  // transfer. An empty bundle leaves curl's default authorities in force.
  curl_blob bundle{const_cast<char*>(cfg.CABundle.data()), cfg.CABundle.size(), CURL_BLOB_NOCOPY};
  if (!cfg.CABundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &bundle);

  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives errbuf and the header list, so both are detached before they go out of
  // scope.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Tested before rc, because the abort in OnData also sets rc and would be reported as a plain
  // send failure.
  if (reply.too_large) {
    return runtime::Error(fmt::format("{}reply larger than {} bytes", kOp, kMaxReply));
  }
  if (rc != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return runtime::Error(fmt::format("{}request send failed, Post {}: {}", kOp, url, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return APIError(status, reply.body);
  if (reply.body.empty()) return runtime::Error(std::string(kOp) + "unexpected end of input");

  auto doc = ParseReply(reply.body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return runtime::Error(std::string(kOp) + "malformed reply");
  GetParametersByPathOutput out;
  // A reply without NextToken gives an empty one, the same form that the request above treats as
  // no token.
  out.NextToken = StringMember(*doc, "NextToken");
  if (auto it = doc->find("Parameters"); it != doc->end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      out.Parameters.push_back({StringMember(p, "Name"), StringMember(p, "Value")});
    }
  }
  return out;
}

runtime::Result<std::unique_ptr<API>> NewDefaultClient() {
  auto cfg = LoadDefaultConfig();
  if (!cfg.ok()) return cfg.error();
  auto client = Client::New(std::move(*cfg));
  if (!client.ok()) return client.error();
  return std::unique_ptr<API>(std::move(*client));
}

}  // namespace qx::paramstore
