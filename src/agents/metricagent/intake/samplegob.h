// The query sample as the capture agent sends it: the record stream's form of
// apiclient::QuerySample (core/gob), every field under its Go name, `Internal` included.
//
// `Plan` is an interface value on the wire. A text, nil, and the generic map and list forms
// (with texts, numbers, booleans and nil inside) are accepted and kept as the JSON they stand
// for; any other type fails the stream.
#pragma once

#include <optional>
#include <vector>

#include "api-client/records.h"
#include "core/gob/gob.h"

namespace qx::metricagent {

struct PlanCodec {
  using Value = std::optional<apiclient::RawJson>;
  static const gob::Type& type() { return gob::InterfaceCodec::type(); }
  static bool IsZero(const Value& v) { return !v.has_value(); }
  static void Encode(gob::EncState& s, const Value& v);
  static void Decode(gob::DecState& s, gob::TypeId wire, Value* out);
};

inline constexpr char kRuleResultList[] = "[]apiclient.RuleResult";
inline constexpr char kBytesMap[] = "map[string][]uint8";

}  // namespace qx::metricagent

namespace qx::gob {

template <>
struct Binding<apiclient::RuleResult> {
  static constexpr const char* kName = "RuleResult";
  static std::vector<Field> Fields() {
    using R = apiclient::RuleResult;
    return {MakeField<&R::Id, StringCodec>("Id"), MakeField<&R::Message, StringCodec>("Message")};
  }
};

template <>
struct Binding<apiclient::ExplainError> {
  static constexpr const char* kName = "ExplainError";
  static std::vector<Field> Fields() {
    using R = apiclient::ExplainError;
    return {MakeField<&R::Code, IntCodec<int64_t>>("Code"),
            MakeField<&R::CodeStr, StringCodec>("CodeStr"),
            MakeField<&R::Message, StringCodec>("Message")};
  }
};

template <>
struct Binding<apiclient::QuerySample> {
  static constexpr const char* kName = "QuerySample";
  static std::vector<Field> Fields() {
    using R = apiclient::QuerySample;
    using metricagent::kBytesMap;
    using metricagent::kRuleResultList;
    return {
        MakeField<&R::Query, UintCodec<uint64_t>>("Query"),
        MakeField<&R::Database, StringCodec>("Database"),
        MakeField<&R::User, StringCodec>("User"),
        MakeField<&R::Origin, StringCodec>("Origin"),
        MakeField<&R::ApplicationName, StringCodec>("ApplicationName"),
        MakeField<&R::Host, UintCodec<uint64_t>>("Host"),
        MakeField<&R::Ts, UintCodec<uint32_t>>("Ts"),
        MakeField<&R::Latency, FloatCodec>("Latency"),
        MakeField<&R::Text, BytesCodec>("Text"),
        MakeField<&R::Truncated, BoolCodec>("Truncated"),
        MakeField<&R::SampleError, StringCodec>("SampleError"),
        MakeField<&R::SampleWarnings, UintCodec<uint32_t>>("SampleWarnings"),
        MakeField<&R::Plan, metricagent::PlanCodec>("Plan"),
        MakeField<&R::FailedRules, SliceCodec<StructCodec<apiclient::RuleResult>, kRuleResultList>>(
            "FailedRules"),
        MakeField<&R::ExplainError, OptionalCodec<StructCodec<apiclient::ExplainError>>>(
            "ExplainError"),
        MakeField<&R::ConnectionId, StringCodec>("ConnectionId"),
        MakeField<&R::Internal, MapCodec<StringCodec, BytesCodec, kBytesMap>>("Internal"),
        MakeField<&R::TextEmptyReason, StringCodec>("TextEmptyReason"),
    };
  }
};

}  // namespace qx::gob
