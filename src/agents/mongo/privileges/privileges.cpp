/*
 * Asks the server who is logged in and turns the reply into plain structs and two text forms.
 * Control runs from Log through Get to GetStatus, which has Pairs read the user list and the role
 * list with the same code. Errors pass upward as results until Log turns them into a warning line.
 * Pretty and String only format data already fetched and need no connection.
 */
#include "agents/mongo/privileges/privileges.h"

#include "agents/common/prettyprint/prettyprint.h"
#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "log/log.h"

namespace qx::privileges {
namespace {

using mongoconnector::DriverError;
using mongoconnector::DriverResult;
using mongoconnector::ErrorKind;

// The texts `a` and `b` of every document of the list at `key`.
template <class T>
DriverResult<std::vector<T>> Pairs(const bsondoc::Document* info, const char* key, const char* a,
                                   const char* b) {
  std::vector<T> out;
  // An absent document, like an absent or null list below, gives an empty result; only a present
  // value of the wrong type is a decode error.
  if (info == nullptr) return out;
  const bsondoc::Value* v = info->Get(key);
  if (v == nullptr || v->is<bsondoc::Null>()) return out;
  const auto* list = mongoconnector::ArrayOf(v);
  if (list == nullptr) return DriverError(ErrorKind::kDecode, std::string("cannot decode ") + key);
  for (const auto& e : *list) {
    const auto* d = mongoconnector::DocOf(&e);
    if (d == nullptr) return DriverError(ErrorKind::kDecode, std::string("cannot decode ") + key);
    const std::string* x = mongoconnector::TextOf(d->Get(a));
    const std::string* y = mongoconnector::TextOf(d->Get(b));
    // A missing half becomes empty text and the entry stays: {"user": "root"} alone gives {"root",
    // ""}. T must be an aggregate whose first member takes `a` and second `b`.
    out.push_back(T{x ? *x : "", y ? *y : ""});
  }
  return out;
}

}  // namespace

DriverResult<ConnStatusData> GetStatus(const mongoconnector::MongoDBConnector& conn) {
  auto r = conn.RunCommandDefaultDB({{"connectionStatus", 1}, {"showPrivileges", 0}});
  if (!r.ok()) return r.error();
  auto doc = r->Decode();
  if (!doc.ok()) return doc.error();
  ConnStatusData out;
  auto ok = mongoconnector::IntegerField(*doc, "ok");
  if (!ok.ok()) return ok.error();
  // Stored unjudged: a value other than 1 is still a successful result here, and Get is what
  // rejects it.
  out.Ok = *ok;
  const bsondoc::Document* info = mongoconnector::DocOf(doc->Get("authInfo"));
  auto users = Pairs<AuthUsersData>(info, "authenticatedUsers", "user", "db");
  if (!users.ok()) return users.error();
  auto roles = Pairs<AuthUserRolesData>(info, "authenticatedUserRoles", "role", "db");
  if (!roles.ok()) return roles.error();
  out.AuthInfo.AuthUsers = std::move(*users);
  out.AuthInfo.AuthUserRoles = std::move(*roles);
  return out;
}

DriverResult<AuthInfoData> Get(const mongoconnector::MongoDBConnector& conn) {
  auto s = GetStatus(conn);
  if (!s.ok()) return s.error();
  if (s->Ok != 1) return DriverError(ErrorKind::kCommand, "status not ok");
  return std::move(s->AuthInfo);
}

void Log(const mongoconnector::MongoDBConnector& conn) {
  auto info = Get(conn);
  if (!info.ok()) {
    log::Warnln("connectionStatus failed:", info.error().message());
    return;
  }
  log::Println("privileges:", Pretty(*info));
}

std::string Pretty(const AuthInfoData& info) {
  using PV = common::PrettyValue;
  std::vector<PV> users, roles;
  for (const auto& u : info.AuthUsers) {
    // The reference around each entry prints as the leading "&" and agrees with the "[]*" list
    // types below. Type names are literals, so renaming a struct leaves the output unchanged.
    users.push_back(
        PV::MakeRef(PV::MakeRecord("privileges.AuthUsersData", {{"User", true, PV::String(u.User)},
                                                                {"Db", true, PV::String(u.Db)}})));
  }
  for (const auto& r : info.AuthUserRoles) {
    roles.push_back(PV::MakeRef(
        PV::MakeRecord("privileges.AuthUserRolesData",
                       {{"Role", true, PV::String(r.Role)}, {"Db", true, PV::String(r.Db)}})));
  }
  PV rec = PV::MakeRecord(
      "privileges.AuthInfoData",
      {{"AuthUsers", true, PV::MakeList("[]*privileges.AuthUsersData", std::move(users))},
       {"AuthUserRoles", true, PV::MakeList("[]*privileges.AuthUserRolesData", std::move(roles))}});
  return common::PrettyPrint(false, true, "", rec);
}

std::string String(const ConnStatusData& status) {
  std::string out = "{" + std::to_string(status.Ok) + " {[";
  // The separator goes before every entry but the first, so two users print as [{a x} {b y}], and
  // a status with both lists empty as {1 {[] []}}. Names are not escaped.
  for (size_t i = 0; i < status.AuthInfo.AuthUsers.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + status.AuthInfo.AuthUsers[i].User + " " + status.AuthInfo.AuthUsers[i].Db + "}";
  }
  out += "] [";
  for (size_t i = 0; i < status.AuthInfo.AuthUserRoles.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + status.AuthInfo.AuthUserRoles[i].Role + " " + status.AuthInfo.AuthUserRoles[i].Db +
           "}";
  }
  return out + "]}}";
}

}  // namespace qx::privileges
