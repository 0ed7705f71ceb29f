// Reply records and the five readers.
#include "agents/dbconnectors/mongo-connector/decode.h"

#include <cmath>
#include <string>

#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "log/log.h"

namespace qx::hostvars {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using runtime::Error;
using runtime::Status;

// Turns MongoDB command replies into typed records, failing at the first field that cannot be read
// as its type. Small helpers for each type look up a key and fill one record member; the record
// decoders chain them, and the readers send a command, decode its reply and only then judge the
// server's "ok". A malformed reply is therefore reported as a decoding error before its "ok" is
// looked at. A profiler refusal for lack of privileges is kept behind a mutex and ends later
// profiler reads that share the same ProfilerRefusal before they send anything.
Error DecodeError(std::string_view key, std::string_view why) {
  return Error(
      mongoconnector::Error(mongoconnector::ErrorKind::kDecode,
                            "cannot decode " + std::string(key) + ": " + std::string(why)));
}

// An absent key and an explicit null count as the same thing. The helpers return success on either
// without touching their output, so a member keeps the value it had before the read. The pointer
// test must come first, because the type test dereferences it.
bool Missing(const Value* v) { return v == nullptr || v->is<bsondoc::Null>(); }

// The output is assigned only once the type is known to fit, so a failure leaves it unchanged.
Status Text(const Document& d, std::string_view key, std::string& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  if (const auto* s = v->get_if<std::string>()) {
    out = *s;
    return {};
  }
  return DecodeError(key, std::string(bsondoc::TypeName(v->type())) + " is not a string");
}

// Integral numbers of any type; a fractional one fails.
Status Int(const Document& d, std::string_view key, int64_t& out) {
  // Absent and null are settled here, so IntegerField is asked only about a value that exists and
  // its failure can be passed on as a real decoding error.
  if (Missing(d.Get(key))) return {};
  auto r = mongoconnector::IntegerField(d, key);
  if (!r.ok()) return runtime::Error(r.error());
  out = *r;
  return {};
}

Status Bool(const Document& d, std::string_view key, bool& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  auto b = mongoconnector::BoolOf(v);
  // The Missing check above guarantees that v is not null here, which makes reading its type for
  // the message valid.
  if (!b) return DecodeError(key, std::string(bsondoc::TypeName(v->type())) + " is not a boolean");
  out = *b;
  return {};
}

Status Float(const Document& d, std::string_view key, double& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  auto n = mongoconnector::NumberOf(v);
  if (!n) return DecodeError(key, std::string(bsondoc::TypeName(v->type())) + " is not a number");
  out = *n;
  return {};
}

// An empty optional after success means the key was absent or null; an empty document in the reply
// still gives a filled optional. DecodeReplSetConfig relies on the difference.
Status Doc(const Document& d, std::string_view key, std::optional<Document>& out) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  const auto* doc = v->get_if<Document>();
  if (!doc)
    return DecodeError(key, std::string(bsondoc::TypeName(v->type())) + " is not a document");
  out = *doc;
  return {};
}

// The documents of an array member, each decoded by `one`.
template <class T, class F>
Status List(const Document& d, std::string_view key, std::optional<std::vector<T>>& out, F one) {
  const Value* v = d.Get(key);
  if (Missing(v)) return {};
  const auto* arr = v->get_if<bsondoc::Array>();
  if (!arr) return DecodeError(key, std::string(bsondoc::TypeName(v->type())) + " is not an array");
  // Elements collect in a local vector that replaces the output only after the last one decodes,
  // so a bad element never leaves a partial list behind. An empty array yields an engaged, empty
  // vector, unlike an absent key.
  std::vector<T> items;
  items.reserve(arr->size());
  for (const auto& e : *arr) {
    const auto* doc = e.get_if<Document>();
    // A null element fails too: the leniency towards null covers the array member itself, not its
    // entries.
    if (!doc) return DecodeError(key, "an element is not a document");
    T item;
    QX_RETURN_IF_ERROR(one(*doc, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Passed to List as the element decoder, so one unreadable field here fails the whole members list
// and with it the status reply.
Status StatusMember(const Document& d, ReplSetStatusMember& m) {
  QX_RETURN_IF_ERROR(Int(d, "_id", m.ID));
  QX_RETURN_IF_ERROR(Text(d, "name", m.Name));
  QX_RETURN_IF_ERROR(Int(d, "health", m.Health));
  QX_RETURN_IF_ERROR(Int(d, "state", m.State));
  QX_RETURN_IF_ERROR(Text(d, "stateStr", m.StateStr));
  QX_RETURN_IF_ERROR(Int(d, "uptime", m.Uptime));
  return Bool(d, "self", m.Self);
}

Status ConfigMember(const Document& d, ReplSetConfigMember& m) {
  QX_RETURN_IF_ERROR(Int(d, "_id", m.ID));
  QX_RETURN_IF_ERROR(Text(d, "host", m.Host));
  QX_RETURN_IF_ERROR(Bool(d, "arbiterOnly", m.ArbiterOnly));
  QX_RETURN_IF_ERROR(Bool(d, "buildIndexes", m.BuildIndexes));
  QX_RETURN_IF_ERROR(Bool(d, "hidden", m.Hidden));
  QX_RETURN_IF_ERROR(Int(d, "priority", m.Priority));
  QX_RETURN_IF_ERROR(Doc(d, "tags", m.Tags));
  QX_RETURN_IF_ERROR(Int(d, "slaveDelay", m.SlaveDelay));
  return Int(d, "votes", m.Votes);
}

Status Settings(const Document& d, ReplSetSettings& s) {
  QX_RETURN_IF_ERROR(Bool(d, "chainingAllowed", s.ChainingAllowed));
  QX_RETURN_IF_ERROR(Int(d, "heartbeatIntervalMillis", s.HeartbeatIntervalMillis));
  QX_RETURN_IF_ERROR(Int(d, "heartbeatTimeoutSecs", s.HeartbeatTimeoutSecs));
  QX_RETURN_IF_ERROR(Int(d, "electionTimeoutMillis", s.ElectionTimeoutMillis));
  QX_RETURN_IF_ERROR(Int(d, "catchUpTimeoutMillis", s.CatchUpTimeoutMillis));
  QX_RETURN_IF_ERROR(Doc(d, "getLastErrorModes", s.GetLastErrorModes));
  QX_RETURN_IF_ERROR(Doc(d, "getLastErrorDefaults", s.GetLastErrorDefaults));
  const Value* id = d.Get("replicaSetId");
  if (!Missing(id)) {
    // Accepts two forms, a text or an object id, and stores both as text.
    auto text = mongoconnector::TextOrObjectId(id);
    if (!text) return DecodeError("replicaSetId", "not an object id");
    s.ReplicaSetId = *text;
  }
  return {};
}

runtime::Result<Document> Run(const mongoconnector::MongoDBConnector& conn, const char* name,
                              bsondoc::Value arg) {
  Document cmd;
  // MongoDB takes the first key of a command document as the command's name, so this must stay the
  // first element appended.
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

runtime::Result<BuildInfo> DecodeBuildInfo(const Document& d) {
  BuildInfo b;
  QX_RETURN_IF_ERROR(Text(d, "version", b.Version));
  QX_RETURN_IF_ERROR(Text(d, "gitVersion", b.GitVersion));
  QX_RETURN_IF_ERROR(Text(d, "OpenSSLVersion", b.OpenSSLVersion));
  QX_RETURN_IF_ERROR(Text(d, "sysInfo", b.SysInfo));
  QX_RETURN_IF_ERROR(Text(d, "loaderFlags", b.LoaderFlags));
  QX_RETURN_IF_ERROR(Text(d, "compilerFlags", b.CompilerFlags));
  QX_RETURN_IF_ERROR(Text(d, "allocator", b.Allocator));
  if (const Value* va = d.Get("versionArray"); !Missing(va)) {
    const auto* arr = va->get_if<bsondoc::Array>();
    if (!arr) return DecodeError("versionArray", "not an array");
    for (const auto& e : *arr) {
      // Int looks values up by key, so each array element is wrapped in a one-field document to
      // get the same strict integer check. A null element leaves n at 0 and is still pushed, which
      // keeps positions aligned: [4, null, 2] becomes 4, 0, 2.
      Document one{{"v", e}};
      int64_t n = 0;
      QX_RETURN_IF_ERROR(Int(one, "v", n));
      b.VersionArray.push_back(n);
    }
  }
  QX_RETURN_IF_ERROR(Text(d, "javascriptEngine", b.JavascriptEngine));
  QX_RETURN_IF_ERROR(Int(d, "bits", b.Bits));
  QX_RETURN_IF_ERROR(Bool(d, "debug", b.Debug));
  QX_RETURN_IF_ERROR(Int(d, "maxBsonObjectSize", b.MaxBsonObjectSize));
  QX_RETURN_IF_ERROR(Int(d, "ok", b.Ok));
  return b;
}

// Fills the caller's record instead of returning a new one, so values set beforehand survive keys
// the reply lacks. ReadProfilerOptions depends on this.
Status DecodeProfilingStatus(const Document& d, ProfilingStatus& p) {
  QX_RETURN_IF_ERROR(Int(d, "slowms", p.SlowOpThresholdMs));
  QX_RETURN_IF_ERROR(Float(d, "sampleRate", p.SampleRate));
  QX_RETURN_IF_ERROR(Int(d, "was", p.ProfilingLevel));
  return Int(d, "ok", p.Ok);
}

runtime::Result<ReplSetStatus> DecodeReplSetStatus(const Document& d) {
  ReplSetStatus s;
  QX_RETURN_IF_ERROR(Text(d, "set", s.Set));
  if (const Value* date = d.Get("date"); !Missing(date)) {
    const auto* t = date->get_if<bsondoc::DateTime>();
    if (!t) return DecodeError("date", "not a date");
    s.DateMs = t->ms;
  }
  QX_RETURN_IF_ERROR(Int(d, "myState", s.MyState));
  QX_RETURN_IF_ERROR(Int(d, "term", s.Term));
  QX_RETURN_IF_ERROR(Int(d, "heartbeatIntervalMillis", s.HeartbeatIntervalMillis));
  QX_RETURN_IF_ERROR(List(d, "members", s.Members, StatusMember));
  QX_RETURN_IF_ERROR(Int(d, "ok", s.Ok));
  return s;
}

runtime::Result<ReplSetConfig> DecodeReplSetConfig(const Document& reply, int64_t& ok) {
  // Read before the config so that the caller has the server's "ok" even when the reply carries no
  // config.
  QX_RETURN_IF_ERROR(Int(reply, "ok", ok));
  ReplSetConfig c;
  std::optional<Document> config;
  QX_RETURN_IF_ERROR(Doc(reply, "config", config));
  // A missing config is not an error here: the default record is returned and ReadReplSetConfig
  // decides by "ok".
  if (!config) return c;
  const Document& d = *config;
  QX_RETURN_IF_ERROR(Text(d, "_id", c.ID));
  QX_RETURN_IF_ERROR(Int(d, "version", c.Version));
  QX_RETURN_IF_ERROR(Int(d, "protocolVersion", c.ProtocolVersion));
  QX_RETURN_IF_ERROR(
      Bool(d, "writeConcernMajorityJournalDefault", c.WriteConcernMajorityJournalDefault));
  QX_RETURN_IF_ERROR(Bool(d, "configsvr", c.Configsvr));
  QX_RETURN_IF_ERROR(List(d, "members", c.Members, ConfigMember));
  std::optional<Document> settings;
  QX_RETURN_IF_ERROR(Doc(d, "settings", settings));
  if (settings) QX_RETURN_IF_ERROR(Settings(*settings, c.Settings));
  return c;
}

runtime::Result<BuildInfo> ReadBuildInfo(const mongoconnector::MongoDBConnector& conn) {
  QX_ASSIGN_OR_RETURN(auto reply, Run(conn, "buildInfo", 1));
  QX_ASSIGN_OR_RETURN(auto b, DecodeBuildInfo(reply));
  // Ok starts at 0, so a reply without the field fails here as well. The double 1.0 reads as the
  // integer 1 and passes.
  if (b.Ok != 1) return NotOk("buildInfo", b.Ok);
  return b;
}

// Returns a copy made while the lock is held, so the caller can use it without further locking.
std::optional<runtime::Error> ProfilerRefusal::Get() {
  runtime::MutexLock l(mu_);
  return err_;
}

void ProfilerRefusal::Remember(const runtime::Error& err) {
  runtime::MutexLock l(mu_);
  // The first refusal wins; later ones are dropped, and nothing in the class clears it.
  if (!err_) err_ = err;
}

ProfilerRefusal& ProcessProfilerRefusal() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are destroyed at exit. Initialisation of a function-local static is thread-safe.
  static ProfilerRefusal* r = new ProfilerRefusal();
  return *r;
}

runtime::Result<ProfilingStatus> ReadProfilerOptions(const mongoconnector::MongoDBConnector& conn,
                                                     ProfilerRefusal& refusal) {
  if (auto known = refusal.Get()) return *known;
  ProfilingStatus p;
  // A negative threshold marks "not reported". If the reply is {was: 0, ok: 1}, slowms stays -1
  // and the check below fails with "slowms=-1 ok=1" instead of passing off 0 as the server's
  // setting.
  p.SlowOpThresholdMs = -1;
  auto r = conn.RunCommandDefaultDB({{"profile", -1}});
  if (!r.ok()) {
    // Only the unauthorized code is remembered. Other failures, such as a lost connection, are
    // returned but leave the next call free to try again.
    if (r.error().server_code() == mongoconnector::kUnauthorized) {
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
  // Starts at 0 because the decoder leaves it alone when the reply has no "ok"; such a reply is
  // then rejected below.
  int64_t ok = 0;
  QX_ASSIGN_OR_RETURN(auto c, DecodeReplSetConfig(reply, ok));
  if (ok != 1) return NotOk("replSetGetConfig", ok);
  return c;
}

}  // namespace qx::hostvars
