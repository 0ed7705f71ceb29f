// Helpers of the server-status tests: replies written as extended JSON, and their points.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"

namespace qx::serverstatus::testutil {

// The raw BSON of an extended-JSON document (relaxed integers are int32 or int64 by size,
// decimals doubles; {"$numberLong": ".."} and friends type a value exactly).
inline std::vector<uint8_t> Bson(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (b == nullptr) {
    ADD_FAILURE() << "bad test JSON: " << err.message << "\n" << json;
    return {};
  }
  std::vector<uint8_t> out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

inline runtime::Status Decode(const std::vector<uint8_t>& reply, ServerStatus* out) {
  return out->UnmarshalBSON(reply.data(), reply.size());
}

// The points of a reply that must decode, sorted by name.
inline std::map<std::string, telemetry::Specimen> PointsOf(const std::vector<uint8_t>& reply) {
  ServerStatus status;
  auto s = Decode(reply, &status);
  EXPECT_TRUE(s.ok()) << s.error().message();
  std::map<std::string, telemetry::Specimen> out;
  const auto points = MakeStatusPoints(status);
  for (const auto& [name, p] : *points) out.emplace(name, p);
  return out;
}

inline std::map<std::string, telemetry::Specimen> PointsOf(std::string_view json) {
  return PointsOf(Bson(json));
}

// The names of `points` that start with `prefix`.
inline std::vector<std::string> NamesWith(const std::map<std::string, telemetry::Specimen>& points,
                                          std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [name, p] : points) {
    if (std::string_view(name).substr(0, prefix.size()) == prefix) out.push_back(name);
  }
  return out;
}

}  // namespace qx::serverstatus::testutil
