// The catalogue compiled once into a tree of reply keys, so that a reply is read in one pass:
// each document of the reply is walked element by element and each key is looked up among the
// children of the catalogue node for that document (one hash probe). Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agents/qx-docpulse/serverstatus/catalogue.h"

namespace qx::serverstatus::internal {

inline constexpr int32_t kNone = -1;

struct Node {
  std::string_view key;
  uint32_t parent = 0;
  int32_t metric = kNone;  // the metric slot read from this key's value
};

struct SectionSlots {
  const Section* section;
  uint32_t doc_node;        // the node of the section's document (the root for the top level)
  int32_t instead_of_node;  // kUnlessDocument: the node of the newer document
  uint32_t first_metric;    // slot of the section's first metric; the others follow
};

class CatalogueIndex {
 public:
  // Built from the catalogue on first use; immutable afterwards.
  static const CatalogueIndex& Get();

  static constexpr uint32_t kRoot = 0;

  size_t metric_count() const { return metric_count_; }
  size_t node_count() const { return nodes_.size(); }
  const Node& node(uint32_t i) const { return nodes_[i]; }
  // The child of `parent` whose key is `key`, or kNone.
  int32_t Child(uint32_t parent, std::string_view key) const;
  // Every section of StatusCatalogue() then WiredTigerCatalogue(), in order.
  std::span<const SectionSlots> sections() const { return sections_; }
  // The slot of the metric named `name` (after the caller's prefix); runtime::Panic when there
  // is none.
  uint32_t SlotOf(std::string_view name) const;

 private:
  CatalogueIndex();

  static size_t Hash(uint32_t parent, std::string_view key);

  std::vector<Node> nodes_;
  // Open addressing over (parent, key): node index + 1, 0 for an empty slot. Every reply key
  // is looked up once, most of them long WiredTiger texts, so the hash reads a fixed number
  // of bytes whatever the key's length.
  std::vector<uint32_t> table_;
  size_t mask_ = 0;
  std::vector<SectionSlots> sections_;
  size_t metric_count_ = 0;
};

}  // namespace qx::serverstatus::internal
