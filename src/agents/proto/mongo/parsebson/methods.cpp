// The command table and the argument extractors.
#include <string>

#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/gofmt/gofmt.h"

namespace qx::parsebson {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::Document;
using bsondoc::TypeName;
using bsondoc::Value;
using gofmt::TrimSpace;

namespace {

// All 186 names.
constexpr std::string_view kAllNames[] = {
    "aggregate",
    "count",
    "distinct",
    "group",
    "mapreduce",
    "geonear",
    "geosearch",
    "geowalk",
    "delete",
    "eval",
    "find",
    "findandmodify",
    "getlasterror",
    "getmore",
    "getpreverror",
    "insert",
    "killcursors",
    "parallelcollectionscan",
    "reseterror",
    "update",
    "plancachelistfilters",
    "plancachesetfilter",
    "plancacheclearfilters",
    "plancachelistqueryshapes",
    "plancachelistplans",
    "plancacheclear",
    "logout",
    "authenticate",
    "copydbgetnonce",
    "getnonce",
    "authschemaupgrade",
    "saslstart",
    "saslcontinue",
    "copydbsaslstart",
    "createuser",
    "updateuser",
    "dropuser",
    "dropallusersfromdatabase",
    "grantrolestouser",
    "revokerolesfromuser",
    "usersinfo",
    "createrole",
    "updaterole",
    "droprole",
    "dropallrolesfromdatabase",
    "grantprivilegestorole",
    "revokeprivilegesfromrole",
    "grantrolestorole",
    "revokerolesfromrole",
    "rolesinfo",
    "invalidateusercache",
    "replsetfreeze",
    "replsetgetstatus",
    "replsetinitiate",
    "replsetmaintenance",
    "replsetreconfig",
    "replsetstepdown",
    "replsetsyncfrom",
    "resync",
    "applyops",
    "ismaster",
    "replsetgetconfig",
    "flushrouterconfig",
    "addshard",
    "balancerstart",
    "balancerstatus",
    "balancerstop",
    "cleanuporphaned",
    "checkshardingindex",
    "enablesharding",
    "listshards",
    "removeshard",
    "getshardmap",
    "getshardversion",
    "mergechunks",
    "setshardversion",
    "shardcollection",
    "shardingstate",
    "unsetsharding",
    "split",
    "splitchunk",
    "splitvector",
    "mediankey",
    "movechunk",
    "moveprimary",
    "isdbgrid",
    "addshardtozone",
    "removeshardfromzone",
    "updatezonekeyrange",
    "renamecollection",
    "copydb",
    "dropdatabase",
    "listcollections",
    "drop",
    "create",
    "clone",
    "clonecollection",
    "clonecollectionascapped",
    "converttocapped",
    "filemd5",
    "createindexes",
    "listindexes",
    "dropindexes",
    "deleteindexes",
    "fsync",
    "clean",
    "connpoolsync",
    "connectionstatus",
    "compact",
    "collmod",
    "reindex",
    "setparameter",
    "getparameter",
    "repairdatabase",
    "repaircursor",
    "touch",
    "shutdown",
    "logrotate",
    "killop",
    "setfeaturecompatibilityversion",
    "explain",
    "listdatabases",
    "dbhash",
    "driveroidtest",
    "listcommands",
    "availablequeryoptions",
    "buildinfo",
    "collstats",
    "connpoolstats",
    "shardconnpoolstats",
    "dbstats",
    "cursorinfo",
    "datasize",
    "diaglogging",
    "getcmdlineopts",
    "netstat",
    "ping",
    "profile",
    "validate",
    "top",
    "indexstats",
    "whatsmyuri",
    "getlog",
    "hostinfo",
    "serverstatus",
    "features",
    "isself",
    "currentop",
    "getfreemonitoringstatus",
    "handshake",
    "recvchunkabort",
    "recvchunkcommit",
    "recvchunkstart",
    "recvchunkstatus",
    "replsetfresh",
    "mapreduce.shardedfinish",
    "transfermods",
    "replsetheartbeat",
    "replsetgetrbid",
    "migrateclone",
    "replsetelect",
    "writebacksqueued",
    "writebacklisten",
    "configsvrbalancerstatus",
    "testdistlockwithskew",
    "testdistlockwithsynccluster",
    "captrunc",
    "emptycapped",
    "godinsert",
    "hashbsonelement",
    "journallatencytest",
    "sleep",
    "replsettest",
    "forceerror",
    "skewclockcommand",
    "configurefailpoint",
    "logapplicationmessage",
    "replsetupdateposition",
    "appendoplognote",
    "dotxn",
    "refreshlogicalsessioncachenow",
    "committransaction",
    "aborttransaction",
    "preparetransaction",
    "clearlog",
    "endsessions",
};
static_assert(std::size(kAllNames) == 186);

// Rows with HasCollection set and nothing else (35).
constexpr std::string_view kCollectionOnly[] = {
    "aggregate",
    "count",
    "distinct",
    "mapreduce",
    "geonear",
    "geosearch",
    "parallelcollectionscan",
    "plancachelistfilters",
    "plancachesetfilter",
    "plancacheclearfilters",
    "plancachelistqueryshapes",
    "plancachelistplans",
    "plancacheclear",
    "cleanuporphaned",
    "mergechunks",
    "shardcollection",
    "split",
    "movechunk",
    "renamecollection",
    "drop",
    "create",
    "clonecollection",
    "clonecollectionascapped",
    "converttocapped",
    "createindexes",
    "listindexes",
    "dropindexes",
    "deleteindexes",
    "compact",
    "collmod",
    "reindex",
    "touch",
    "collstats",
    "datasize",
    "indexstats",
};
static_assert(std::size(kCollectionOnly) == 35);

std::unordered_map<std::string_view, MongoMethodDesc> BuildTable() {
  std::unordered_map<std::string_view, MongoMethodDesc> t;
  t.reserve(std::size(kAllNames));
  for (std::string_view n : kAllNames) t.emplace(n, MongoMethodDesc{});
  for (std::string_view n : kCollectionOnly) t.at(n).HasCollection = true;

  auto& find = t.at("find");
  find.HasCollection = true;
  find.ItsAfind = true;
  auto& fam = t.at("findandmodify");
  fam.HasCollection = true;
  fam.ItsAfind = true;
  fam.TroublesomeField = "update";
  auto& del = t.at("delete");
  del.HasCollection = true;
  del.TroublesomeField = "deletes";
  auto& ins = t.at("insert");
  ins.HasCollection = true;
  ins.TroublesomeField = "documents";
  auto& upd = t.at("update");
  upd.HasCollection = true;
  upd.TroublesomeField = "updates";
  auto& kc = t.at("killcursors");
  kc.HasCollection = true;
  kc.ArgsExtractor = ArgsExtractor_killCursors;
  auto& gm = t.at("getmore");
  gm.HasCollection = true;
  gm.CollExtractor = CollExtractor_getMore;
  t.at("authenticate").ArgsExtractor = ArgsExtractor_authenticate;
  t.at("saslstart").ArgsExtractor = ArgsExtractor_saslstart;
  return t;
}

ArgsResult Fail(std::string text) { return runtime::Error(std::move(text)); }
ArgsResult Succeed(std::string_view text) { return std::string(text); }

}  // namespace

const std::unordered_map<std::string_view, MongoMethodDesc>& methodTable() {
  static const auto* table =
      new std::unordered_map<std::string_view, MongoMethodDesc>(BuildTable());
  return *table;
}

const MongoMethodDesc* LookupMethod(std::string_view lower_name) {
  const auto& t = methodTable();
  auto it = t.find(lower_name);
  return it == t.end() ? nullptr : &it->second;
}

ArgsResult ArgsExtractor_killCursors(const Document& cmd) {
  const Value* cursors = cmd.Get("cursors");
  if (cursors == nullptr) return Fail("no cursors");
  const Array* items = cursors->get_if<Array>();
  if (items == nullptr) return Fail(std::string("cursors type ") + TypeName(cursors->type()));
  std::string out;
  bool first = true;
  for (const Value& c : *items) {
    const int64_t* id = c.get_if<int64_t>();
    if (id == nullptr) return Fail(std::string("cursor type ") + TypeName(c.type()));
    if (*id < 0) continue;
    if (!first) out += ',';
    first = false;
    out += std::to_string(*id);
  }
  return out;
}

ArgsResult ArgsExtractor_authenticate(const Document& cmd) {
  const Value* user = cmd.Get("user");
  if (user == nullptr) return Fail("no user");
  const std::string* name = user->get_if<std::string>();
  if (name == nullptr) return Fail(std::string("user type ") + TypeName(user->type()));
  return Succeed(TrimSpace(*name));
}

ArgsResult ArgsExtractor_saslstart(const Document& cmd) {
  const Value* mech = cmd.Get("mechanism");
  if (mech == nullptr) return Fail("no mechanism");
  const std::string* mechanism = mech->get_if<std::string>();
  if (mechanism == nullptr) {
    return Fail(std::string("unsupported mechanism type ") + TypeName(mech->type()));
  }
  const Value* payload = cmd.Get("payload");
  if (payload == nullptr) return Fail(*mechanism + " with no payload");
  std::string_view bytes;
  if (const Binary* b = payload->get_if<Binary>();
      b != nullptr && (b->subtype == 0 || b->subtype == 2)) {
    bytes = b->data;  // subtype 2: the codec has already dropped the inner length
  } else if (const std::string* s = payload->get_if<std::string>()) {
    bytes = *s;
  } else {
    return Fail(*mechanism + " with payload type " + TypeName(payload->type()));
  }
  if (*mechanism == "SCRAM-SHA-1") return ArgsExtractor_saslstart_ScramShaX("1", bytes);
  if (*mechanism == "SCRAM-SHA-256") return ArgsExtractor_saslstart_ScramShaX("256", bytes);
  if (*mechanism == "PLAIN") return ArgsExtractor_saslstart_Plain(bytes);
  return Fail("unsupported mechanism " + *mechanism);
}

ArgsResult ArgsExtractor_saslstart_ScramShaX(std::string_view suffix, std::string_view payload) {
  if (payload == "xxx") return Succeed("censored");
  std::vector<std::string_view> parts = gofmt::Split(payload, ',');
  if (parts.size() == 4 && parts[0] == "n" && parts[1].empty() && parts[2].substr(0, 2) == "n=" &&
      parts[3].substr(0, 2) == "r=") {
    return Succeed(TrimSpace(parts[2].substr(2)));
  }
  return Fail("SCRAM-SHA-" + std::string(suffix) + " with " + std::to_string(parts.size()) +
              " parts");
}

ArgsResult ArgsExtractor_saslstart_Plain(std::string_view payload) {
  std::vector<std::string_view> parts = gofmt::Split(payload, '\0');
  if (parts.size() == 2 && !parts[0].empty()) return Succeed(TrimSpace(parts[0]));
  if (parts.size() == 3 && !parts[0].empty() && parts[0] == parts[1]) {
    return Succeed(TrimSpace(parts[0]));
  }
  // The password part is never returned or written.
  return Fail("PLAIN with " + std::to_string(parts.size()) + " parts");
}

std::string CollExtractor_getMore(Document& cmd) {
  for (auto it = cmd.begin(); it != cmd.end(); ++it) {
    if (it->name != "collection") continue;
    const std::string* coll = it->value.get_if<std::string>();
    if (coll == nullptr) return {};
    std::string out(TrimSpace(*coll));
    cmd.erase(it);
    return out;
  }
  return {};
}

}  // namespace qx::parsebson
