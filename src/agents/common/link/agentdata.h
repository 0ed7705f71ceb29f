// The record this agent sends to the capture agent over the link (connectagents.h), and its
// form on the record stream.
//
//   MetricAgentData{kPlainValue, "slowOpThresholdMs", "100"}
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/gob/gob.h"

namespace qx::common {

using MetricAgentDataType = uint8_t;
// A plain named value: `Name` is its name, `Value` the value.
inline constexpr MetricAgentDataType kPlainValue = 1;
// Connection information: `Name` is a host, `Value` five fields separated by "\n".
inline constexpr MetricAgentDataType kConnInfo = 2;

struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;

  // For a connection-information record whose value has exactly five fields, the first one
  // not empty, the fourth an unsigned 64-bit decimal number and the fifth a decimal integer of
  // 0 or more: the first field, Name, the second and third fields, the fourth and the fifth as
  // numbers. Otherwise four empty texts and two zeros.
  std::tuple<std::string, std::string, std::string, std::string, uint64_t, uint32_t>
  DecodeConninfo() const;
  // `Name` for a connection-information record, else empty.
  std::string DecodeConninfoHost() const;
  // Whether the fifth number of DecodeConninfo is not 0.
  bool IsConninfoImportant() const;
};

}  // namespace qx::common

namespace qx::gob {
template <>
struct Binding<common::MetricAgentData> {
  static constexpr const char* kName = "MetricAgentData";
  static std::vector<Field> Fields() {
    using R = common::MetricAgentData;
    return {MakeField<&R::Type, UintCodec<uint8_t>>("Type"),
            MakeField<&R::Name, StringCodec>("Name"), MakeField<&R::Value, StringCodec>("Value")};
  }
};
}  // namespace qx::gob
