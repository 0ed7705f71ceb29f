// Reply records and the five readers.
#include <cmath>
#include <string>

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "agents/qx-docpulse/hostvars/fields.h"
#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "log/log.h"

namespace qx::hostvars {

namespace fields {
namespace {

using bsondoc::Value;

// An absent key and an explicit null count as the same thing. The readers below then return
// success without touching out, so the default set by the caller survives.
bool Missing(const Value* v) { return v == nullptr || v->is<bsondoc::Null>(); }

std::string NotA(const Value* v, std::string_view what) {
  return std::string(bsondoc::TypeName(v->type())) + " is not " + std::string(what);
}

}  // namespace

// The kDecode kind travels inside the error beside the text, which names the key and the reason.
runtime::Error DecodeError(std::string_view key, std::string_view why) {
  return runtime::Error(
      mongoconnector::DriverError(mongoconnector::ErrorKind::kDecode,
                                  "cannot decode " + std::string(key) + ": " + std::string(why)));
}

runtime::Status ReadText(const Document& d, std::string_view key, std::string& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  if (const auto* s = v->get_if<std::string>()) {
    out = *s;
    return {};
  }
  return DecodeError(key, NotA(v, "a string"));
}

// Integral numbers of any type; a fractional one fails.
runtime::Status ReadInt(const Document& d, std::string_view key, int64_t& out) {
  // Tested before the conversion so that an absent or null key keeps the caller's value and is no
  // error.
  if (Missing(d.Get(key))) return {};
  auto r = mongoconnector::IntegerField(d, key);
  if (!r.ok()) return runtime::Error(r.error());
  out = *r;
  return {};
}

runtime::Status ReadBool(const Document& d, std::string_view key, bool& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  auto b = mongoconnector::BoolOf(v);
  if (!b) return DecodeError(key, NotA(v, "a boolean"));
  out = *b;
  return {};
}

runtime::Status ReadFloat(const Document& d, std::string_view key, double& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  auto n = mongoconnector::NumberOf(v);
  if (!n) return DecodeError(key, NotA(v, "a number"));
  out = *n;
  return {};
}

runtime::Status ReadDoc(const Document& d, std::string_view key, std::optional<Document>& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  const auto* doc = v->get_if<Document>();
  if (!doc) return DecodeError(key, NotA(v, "a document"));
  out = *doc;
  return {};
}

// The pointers refer to elements held by d, so they are good only while d lives unchanged. An
// absent key leaves the optional empty, while an empty array sets it to an empty vector.
runtime::Status ReadDocs(const Document& d, std::string_view key,
                         std::optional<std::vector<const Document*>>& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  const auto* arr = v->get_if<bsondoc::Array>();
  if (!arr) return DecodeError(key, NotA(v, "an array"));
  // Collected in a local and moved out after the last element passes, so a bad element leaves out
  // as it was.
  std::vector<const Document*> docs;
  docs.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* doc = e.get_if<Document>();
    if (!doc) return DecodeError(key, "an element is not a document");
    docs.push_back(doc);
  }
  out = std::move(docs);
  return {};
}

runtime::Status ObjectIdText::Read(const Document& d, std::string_view key, std::string& out) {
  const bsondoc::Value* v = d.Get(key);
  if (Missing(v)) return {};
  auto text = mongoconnector::TextOrObjectId(v);
  if (!text) return DecodeError(key, "not an object id");
  out = *text;
  return {};
}

// Only the BSON date type passes; a plain number of milliseconds is refused.
runtime::Status DateMs::Read(const Document& d, std::string_view key, Value& out) {
  const bsondoc::Value* v = d.Get(key);
  if (Missing(v)) return {};
  const auto* t = v->get_if<bsondoc::DateTime>();
  if (!t) return DecodeError(key, "not a date");
  out = t->ms;
  return {};
}

}  // namespace fields

namespace {

using bsondoc::Document;
using bsondoc::Value;
using fields::DecodeError;
using fields::ReadBool;
using fields::ReadInt;
using fields::ReadText;
using runtime::Error;
using runtime::Status;

// A number as the server-info sender reads it: any number or boolean, a fraction cut; only an
// absent key leaves the member alone.
template <class M>
Status LenientNumber(const Document& d, std::string_view key, M& out) {
  // Missing() is not used here on purpose of the rule above: a null is present, leaves n empty and
  // fails as not a number, where the strict readers would skip it.
  const Value* v = d.Get(key);
  if (v == nullptr) return {};
  std::optional<double> n;
  if (const auto* b = v->get_if<bool>()) {
    // true counts as 1 and false as 0.
    n = *b ? 1 : 0;
  } else if (!v->is<bsondoc::Null>()) {
    n = mongoconnector::NumberOf(v);
  }
  if (!n) return Error("profile: \"" + std::string(key) + "\" is not a number");
  if constexpr (std::is_same_v<M, double>) {
    out = *n;
  } else if (*n > -9.2e18 && *n < 9.2e18) {
    if (const auto* l = v->get_if<int64_t>()) {
      out = *l;  // exact, also past 2^53
    } else {
      // The cast cuts toward zero, so 99.9 becomes 99 and -1.5 becomes -1. The bounds tested above
      // lie inside the int64 range, without which the cast would be undefined.
      out = static_cast<int64_t>(*n);
    }
  } else {
    // NaN also ends here, because it fails both comparisons.
    out = 0;
  }
  return {};
}

// Sends a command of one key, whose name must come first because the server takes the command from
// the first key. Failures to run and to decode are passed on; the reply's own ok field is left for
// the callers to test.
runtime::Result<Document> Run(const mongoconnector::MongoDBConnector& conn, const char* name,
                              bsondoc::Value arg) {
  Document cmd;
  cmd.Append(name, std::move(arg));
  auto r = conn.RunCommandDefaultDB(cmd);
  if (!r.ok()) return runtime::Error(r.error());
  auto doc = r->Decode();
  if (!doc.ok()) return runtime::Error(doc.error());
  return std::move(*doc);
}

Error NotOk(std::string_view command, int64_t ok) {
  return Error("error running " + std::string(command) + ", ok=" + std::to_string(ok));
}

}  // namespace

// Stops at the first field of the wrong type and returns that error, so no half-filled record gets
// out. Absent fields keep the defaults of BuildInfo.
runtime::Result<BuildInfo> DecodeBuildInfo(const Document& d) {
  BuildInfo b;
  QX_RETURN_IF_ERROR(ReadText(d, "version", b.Version));
  QX_RETURN_IF_ERROR(ReadText(d, "gitVersion", b.GitVersion));
  QX_RETURN_IF_ERROR(ReadText(d, "OpenSSLVersion", b.OpenSSLVersion));
  QX_RETURN_IF_ERROR(ReadText(d, "sysInfo", b.SysInfo));
  QX_RETURN_IF_ERROR(ReadText(d, "loaderFlags", b.LoaderFlags));
  QX_RETURN_IF_ERROR(ReadText(d, "compilerFlags", b.CompilerFlags));
  QX_RETURN_IF_ERROR(ReadText(d, "allocator", b.Allocator));
  if (const Value* va = d.Get("versionArray"); va != nullptr && !va->is<bsondoc::Null>()) {
    const auto* arr = va->get_if<bsondoc::Array>();
    if (!arr) return DecodeError("versionArray", "not an array");
    for (const auto& e : *arr) {
      // The element is wrapped in a one-key document so that ReadInt's rules for integers apply to
      // it too. A null element leaves n at 0 and is still pushed, which keeps the later elements
      // at their positions.
      Document one{{"v", e}};
      int64_t n = 0;
      QX_RETURN_IF_ERROR(ReadInt(one, "v", n));
      b.VersionArray.push_back(n);
    }
  }
  QX_RETURN_IF_ERROR(ReadText(d, "javascriptEngine", b.JavascriptEngine));
  QX_RETURN_IF_ERROR(ReadInt(d, "bits", b.Bits));
  QX_RETURN_IF_ERROR(ReadBool(d, "debug", b.Debug));
  QX_RETURN_IF_ERROR(ReadInt(d, "maxBsonObjectSize", b.MaxBsonObjectSize));
  QX_RETURN_IF_ERROR(ReadInt(d, "ok", b.Ok));
  return b;
}

// Strict mode uses the common record decoder; the other mode walks the same field table with
// LenientNumber. On failure p may already hold the fields read before the bad one.
Status DecodeProfilingStatus(const Document& d, ProfilingStatus& p, ProfileNumbers numbers) {
  if (numbers == ProfileNumbers::kStrict) return fields::DecodeRecord(d, p);
  Status st;
  // The fold over && stops at the first field that fails, so st keeps that field's error and later
  // fields are not read.
  std::apply(
      [&](const auto&... f) {
        (void)((st = LenientNumber(d, f.key, p.*f.member), st.ok()) && ...);
      },
      fields::Fields<ProfilingStatus>::kFields);
  return st;
}

runtime::Result<ReplSetStatus> DecodeReplSetStatus(const Document& d) {
  ReplSetStatus s;
  QX_RETURN_IF_ERROR(fields::DecodeRecord(d, s));
  return s;
}

// ok comes back through a parameter because it sits in the reply beside config, not inside it. A
// reply without config yields a default ReplSetConfig and no error, so the caller has to look at
// ok.
runtime::Result<ReplSetConfig> DecodeReplSetConfig(const Document& reply, int64_t& ok) {
  QX_RETURN_IF_ERROR(ReadInt(reply, "ok", ok));
  ReplSetConfig c;
  std::optional<Document> config;
  QX_RETURN_IF_ERROR(fields::ReadDoc(reply, "config", config));
  if (config) QX_RETURN_IF_ERROR(fields::DecodeRecord(*config, c));
  return c;
}

runtime::Result<BuildInfo> ReadBuildInfo(const mongoconnector::MongoDBConnector& conn) {
  QX_ASSIGN_OR_RETURN(auto reply, Run(conn, "buildInfo", 1));
  QX_ASSIGN_OR_RETURN(auto b, DecodeBuildInfo(reply));
  // A reply can decode well and still report failure, so ok is tested after decoding.
  if (b.Ok != 1) return NotOk("buildInfo", b.Ok);
  return b;
}

// Returns a copy made under the lock, so the caller holds nothing that mu_ guards.
runtime::Status ProfilerRefusal::Get() {
  runtime::MutexLock l(mu_);
  if (!err_) return {};
  return *err_;
}

void ProfilerRefusal::Remember(const runtime::Error& err) {
  runtime::MutexLock l(mu_);
  // The first refusal wins; later ones are dropped, so callers go on seeing the same error.
  if (!err_) err_ = err;
}

ProfilerRefusal& ProcessProfilerRefusal() {
  // Never deleted, so it stays usable while other statics are destroyed at exit. One instance
  // means a refusal met on one connection also stops the calls on others that are passed this
  // object.
  static ProfilerRefusal* r = new ProfilerRefusal();
  return *r;
}

// Level -1 asks the server for the current profiling settings without changing them. A refusal
// remembered earlier is returned before a command is sent, which spares the server repeated denied
// requests.
runtime::Result<ProfilingStatus> ReadProfilerOptions(const mongoconnector::MongoDBConnector& conn,
                                                     ProfilerRefusal& refusal) {
  QX_RETURN_IF_ERROR(refusal.Get());
  ProfilingStatus p;
  // -1 marks the threshold as not received. If the reply lacks it, the value stays negative and
  // the check after decoding fails, whereas a threshold of 0 is accepted.
  p.SlowOpThresholdMs = -1;
  auto r = conn.RunCommandDefaultDB({{"profile", -1}});
  if (!r.ok()) {
    // Only a lack of rights is remembered. Other failures, such as a broken connection, may pass,
    // so the next call tries again.
    if (errcodes::IsMgoErrUnauthorized(r.error())) {
      log::Println("Cannot run profile(-1): " + r.error().message());
      refusal.Remember(runtime::Error(r.error()));
    }
    return runtime::Error(r.error());
  }
  auto doc = r->Decode();
  if (!doc.ok()) return runtime::Error(doc.error());
  QX_RETURN_IF_ERROR(DecodeProfilingStatus(*doc, p));
  if (p.Ok != 1 || p.SlowOpThresholdMs < 0) {
    return Error("error running profile: slowms=" + std::to_string(p.SlowOpThresholdMs) +
                 " ok=" + std::to_string(p.Ok));
  }
  return p;
}

runtime::Result<ReplSetStatus> ReadReplSetStatus(const mongoconnector::MongoDBConnector& conn) {
  QX_ASSIGN_OR_RETURN(auto reply, Run(conn, "replSetGetStatus", 1));
  QX_ASSIGN_OR_RETURN(auto s, DecodeReplSetStatus(reply));
  if (s.Ok != 1) return NotOk("replSetGetStatus", s.Ok);
  return s;
}

runtime::Result<ReplSetConfig> ReadReplSetConfig(const mongoconnector::MongoDBConnector& conn) {
  QX_ASSIGN_OR_RETURN(auto reply, Run(conn, "replSetGetConfig", 1));
  // Starts at 0 so that a reply without an ok field is refused below.
  int64_t ok = 0;
  QX_ASSIGN_OR_RETURN(auto c, DecodeReplSetConfig(reply, ok));
  if (ok != 1) return NotOk("replSetGetConfig", ok);
  return c;
}

}  // namespace qx::hostvars
