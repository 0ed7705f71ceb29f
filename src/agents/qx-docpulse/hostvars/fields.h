// The reply records' field tables: each record is described once, by a `Fields`
// specialisation that gives every field its reply key, its member and how it is coded, in the
// order the reply is read and the variables' JSON is written. The decoders (readers.cpp) and
// the JSON of the replica-set variables (load_to_map.cpp) follow from the tables.
//
//   template <> struct Fields<Member> {
//     using R = Member;
//     static constexpr auto kFields = std::tuple{
//         Key("_id", &R::ID),                  // read and written as "_id"
//         ReadOnly("uptime", &R::Uptime),      // read, not written
//         KeyAs("settings", "Settings", &R::S),  // written under another name
//         Key<ObjectIdText>("id", &R::Id),     // a coding other than the type's own
//     };
//   };
//
// The coding of a member follows from its type: texts, whole numbers (any numeric type; a
// fraction fails), booleans (or numbers), floats, documents kept as they are
// (std::optional<bsondoc::Document>, null when absent), lists of records
// (std::optional<std::vector<R>>, null when absent) and records. Reading leaves a member alone
// when its key is absent or null, and stops at the first field that fails ("cannot decode
// <key>: ..."). Internal to this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "api-client/json.h"
#include "core/runtime/result.h"

namespace qx::hostvars::fields {

using bsondoc::Document;

// The field table of a record (see the header comment).
template <class R>
struct Fields;

// ---- one value: read in readers.cpp, written in load_to_map.cpp ----

runtime::Error DecodeError(std::string_view key, std::string_view why);
runtime::Status ReadText(const Document& d, std::string_view key, std::string& out);
runtime::Status ReadInt(const Document& d, std::string_view key, int64_t& out);
runtime::Status ReadBool(const Document& d, std::string_view key, bool& out);
runtime::Status ReadFloat(const Document& d, std::string_view key, double& out);
runtime::Status ReadDoc(const Document& d, std::string_view key, std::optional<Document>& out);
// The documents of an array member; null when it has none.
runtime::Status ReadDocs(const Document& d, std::string_view key,
                         std::optional<std::vector<const Document*>>& out);
// A document as the variables' JSON writes it; null when absent.
void WriteDoc(apiclient::JsonWriter& w, const std::optional<Document>& d);

// ---- codings ----

struct TextCodec {
  using Value = std::string;
  static runtime::Status Read(const Document& d, std::string_view key, std::string& out) {
    return ReadText(d, key, out);
  }
  static void Write(apiclient::JsonWriter& w, const std::string& v) { w.String(v); }
};

struct IntCodec {
  using Value = int64_t;
  static runtime::Status Read(const Document& d, std::string_view key, int64_t& out) {
    return ReadInt(d, key, out);
  }
  static void Write(apiclient::JsonWriter& w, int64_t v) { w.Int(v); }
};

struct BoolCodec {
  using Value = bool;
  static runtime::Status Read(const Document& d, std::string_view key, bool& out) {
    return ReadBool(d, key, out);
  }
  static void Write(apiclient::JsonWriter& w, bool v) { w.Bool(v); }
};

struct FloatCodec {
  using Value = double;
  static runtime::Status Read(const Document& d, std::string_view key, double& out) {
    return ReadFloat(d, key, out);
  }
  static void Write(apiclient::JsonWriter& w, double v) { w.Float(v); }
};

struct DocCodec {
  using Value = std::optional<Document>;
  static runtime::Status Read(const Document& d, std::string_view key, Value& out) {
    return ReadDoc(d, key, out);
  }
  static void Write(apiclient::JsonWriter& w, const Value& v) { WriteDoc(w, v); }
};

// A text, or an object id as its 24 hexadecimal digits.
struct ObjectIdText {
  using Value = std::string;
  static runtime::Status Read(const Document& d, std::string_view key, std::string& out);
  static void Write(apiclient::JsonWriter& w, const std::string& v) { w.String(v); }
};

// A date as its milliseconds since the epoch; not written.
struct DateMs {
  using Value = std::optional<int64_t>;
  static runtime::Status Read(const Document& d, std::string_view key, Value& out);
  static void Write(apiclient::JsonWriter& w, const Value& v) {
    if (v) {
      w.Int(*v);
    } else {
      w.Null();
    }
  }
};

template <class R>
runtime::Status DecodeRecord(const Document& d, R& out);
template <class R>
void EncodeRecord(apiclient::JsonWriter& w, const R& v);

// A record under a key: absent or null leaves it alone.
template <class R>
struct RecordCodec {
  using Value = R;
  static runtime::Status Read(const Document& d, std::string_view key, R& out) {
    std::optional<Document> doc;
    QX_RETURN_IF_ERROR(ReadDoc(d, key, doc));
    if (!doc) return {};
    return DecodeRecord(*doc, out);
  }
  static void Write(apiclient::JsonWriter& w, const R& v) { EncodeRecord(w, v); }
};

// A list of records; null when absent. A list that fails to read leaves the member alone.
template <class R>
struct ListCodec {
  using Value = std::optional<std::vector<R>>;
  static runtime::Status Read(const Document& d, std::string_view key, Value& out) {
    std::optional<std::vector<const Document*>> docs;
    QX_RETURN_IF_ERROR(ReadDocs(d, key, docs));
    if (!docs) return {};
    std::vector<R> items;
    items.reserve(docs->size());
    for (const Document* doc : *docs) {
      R item;
      QX_RETURN_IF_ERROR(DecodeRecord(*doc, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static void Write(apiclient::JsonWriter& w, const Value& v) {
    if (!v) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const R& e : *v) EncodeRecord(w, e);
    w.EndArray();
  }
};

template <class M>
inline constexpr bool kIsList = false;
template <class R>
inline constexpr bool kIsList<std::optional<std::vector<R>>> = true;

// The coding a member's type implies (a value of it, for its type).
template <class M>
auto DefaultCodecFor() {
  if constexpr (std::is_same_v<M, std::string>) {
    return TextCodec{};
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return IntCodec{};
  } else if constexpr (std::is_same_v<M, bool>) {
    return BoolCodec{};
  } else if constexpr (std::is_same_v<M, double>) {
    return FloatCodec{};
  } else if constexpr (std::is_same_v<M, std::optional<Document>>) {
    return DocCodec{};
  } else if constexpr (kIsList<M>) {
    return ListCodec<typename M::value_type::value_type>{};
  } else {
    return RecordCodec<M>{};
  }
}

template <class C, class M>
using CodecOr = std::conditional_t<std::is_void_v<C>, decltype(DefaultCodecFor<M>()), C>;

// ---- fields ----

template <class R, class M, class C>
struct Field {
  static_assert(std::is_same_v<typename C::Value, M>, "the coding does not code this member");
  using Codec = C;
  std::string_view key;  // in the reply
  M R::*member;
  std::string_view json;  // in the variables' JSON; empty: not written
};

// Read and written under `key`.
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> Key(std::string_view key, M R::*member) {
  return {key, member, key};
}
// Read, not written.
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> ReadOnly(std::string_view key, M R::*member) {
  return {key, member, {}};
}
// Read under `key`, written under `json`.
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> KeyAs(std::string_view key, std::string_view json,
                                           M R::*member) {
  return {key, member, json};
}

// ---- records ----

template <class R>
runtime::Status DecodeRecord(const Document& d, R& out) {
  runtime::Status st;
  std::apply(
      [&](const auto&... f) {
        (void)((st = std::decay_t<decltype(f)>::Codec::Read(d, f.key, out.*f.member), st.ok()) &&
               ...);
      },
      Fields<R>::kFields);
  return st;
}

template <class R>
void EncodeRecord(apiclient::JsonWriter& w, const R& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (..., (f.json.empty()
                   ? void()
                   : (w.Key(f.json), std::decay_t<decltype(f)>::Codec::Write(w, v.*f.member))));
      },
      Fields<R>::kFields);
  w.EndObject();
}

// ---- the tables ----
//
// They keep one field a line, which the formatter would pack into columns.
// clang-format off

template <>
struct Fields<ProfilingStatus> {
  using R = ProfilingStatus;
  static constexpr auto kFields = std::tuple{
      Key("slowms", &R::SlowOpThresholdMs),
      Key("sampleRate", &R::SampleRate),
      Key("was", &R::ProfilingLevel),
      Key("ok", &R::Ok),
  };
};

template <>
struct Fields<ReplSetStatusMember> {
  using R = ReplSetStatusMember;
  static constexpr auto kFields = std::tuple{
      Key("_id", &R::ID),
      Key("name", &R::Name),
      Key("health", &R::Health),
      Key("state", &R::State),
      Key("stateStr", &R::StateStr),
      ReadOnly("uptime", &R::Uptime),
      Key("self", &R::Self),
  };
};

template <>
struct Fields<ReplSetStatus> {
  using R = ReplSetStatus;
  static constexpr auto kFields = std::tuple{
      Key("set", &R::Set),
      ReadOnly<DateMs>("date", &R::DateMs),
      Key("myState", &R::MyState),
      Key("term", &R::Term),
      Key("heartbeatIntervalMillis", &R::HeartbeatIntervalMillis),
      Key("members", &R::Members),
      Key("ok", &R::Ok),
  };
};

template <>
struct Fields<ReplSetConfigMember> {
  using R = ReplSetConfigMember;
  static constexpr auto kFields = std::tuple{
      Key("_id", &R::ID),
      Key("host", &R::Host),
      Key("arbiterOnly", &R::ArbiterOnly),
      Key("buildIndexes", &R::BuildIndexes),
      Key("hidden", &R::Hidden),
      Key("priority", &R::Priority),
      Key("tags", &R::Tags),
      Key("slaveDelay", &R::SlaveDelay),
      Key("votes", &R::Votes),
  };
};

template <>
struct Fields<ReplSetSettings> {
  using R = ReplSetSettings;
  static constexpr auto kFields = std::tuple{
      Key("chainingAllowed", &R::ChainingAllowed),
      Key("heartbeatIntervalMillis", &R::HeartbeatIntervalMillis),
      Key("heartbeatTimeoutSecs", &R::HeartbeatTimeoutSecs),
      Key("electionTimeoutMillis", &R::ElectionTimeoutMillis),
      Key("catchUpTimeoutMillis", &R::CatchUpTimeoutMillis),
      Key("getLastErrorModes", &R::GetLastErrorModes),
      Key("getLastErrorDefaults", &R::GetLastErrorDefaults),
      Key<ObjectIdText>("replicaSetId", &R::ReplicaSetId),
  };
};

// The "config" member of the reply to {"replSetGetConfig": 1}. The settings are written under
// the record's own name, which has no JSON name of its own.
template <>
struct Fields<ReplSetConfig> {
  using R = ReplSetConfig;
  static constexpr auto kFields = std::tuple{
      Key("_id", &R::ID),
      Key("version", &R::Version),
      Key("protocolVersion", &R::ProtocolVersion),
      Key("writeConcernMajorityJournalDefault", &R::WriteConcernMajorityJournalDefault),
      Key("configsvr", &R::Configsvr),
      Key("members", &R::Members),
      KeyAs("settings", "Settings", &R::Settings),
  };
};

// clang-format on

}  // namespace qx::hostvars::fields
