/*
 * Merges the two catalogues into one tree of reply keys, kept as a flat node array with a hash
 * table over parent and key. The constructor does all the building: it drafts a tree of pointers
 * while handing out metric slots, lays the tree out breadth first, fills the table, and last turns
 * each section's draft nodes into final indexes. Child and SlotOf only read the result, one going
 * from a reply key to its node and the other from a metric name to its slot. A catalogue in which
 * two metrics read one value, or a metric sits on a document, ends in a panic while building.
 */
#include "agents/qx-docpulse/serverstatus/catalogue_index.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "core/runtime/task.h"

namespace qx::serverstatus::internal {
namespace {

// The tree while it is built: children by key.
struct Draft {
  int32_t metric = kNone;
  std::map<std::string_view, std::unique_ptr<Draft>> children;
};

Draft* Descend(Draft* d, std::string_view key) {
  auto& child = d->children[key];
  if (!child) child = std::make_unique<Draft>();
  return child.get();
}

}  // namespace

const CatalogueIndex& CatalogueIndex::Get() {
  static const CatalogueIndex* index = new CatalogueIndex();  // never destroyed: read at exit too
  return *index;
}

CatalogueIndex::CatalogueIndex() {
  Draft root;
  // The document node of each section, resolved to its final index once laid out.
  std::vector<std::pair<Draft*, Draft*>> section_drafts;
  auto add = [&](std::span<const Section> sections) {
    for (const Section& s : sections) {
      Draft* doc = &root;
      for (std::string_view k : s.doc) doc = Descend(doc, k);
      Draft* instead = nullptr;
      if (s.presence == Presence::kUnlessDocument) {
        instead = &root;
        for (std::string_view k : s.instead_of) instead = Descend(instead, k);
      }
      sections_.push_back({&s, 0, kNone, static_cast<uint32_t>(metric_count_)});
      // Draft pointers stay good while the tree grows, since each child is owned by its own
      // unique_ptr; final indexes do not exist yet.
      section_drafts.emplace_back(doc, instead);
      for (const Metric& m : s.metrics) {
        Draft* d = doc;
        for (std::string_view k : m.path) d = Descend(d, k);
        // Catches a second metric on the same key, or a metric put on a key that already has
        // children. The opposite order, a longer path added later through a metric, is caught in
        // the layout below.
        if (d->metric != kNone || !d->children.empty()) {
          runtime::Panic("server-status catalogue: two metrics read " + std::string(s.prefix) +
                         std::string(m.name) + "'s reply value");
        }
        d->metric = static_cast<int32_t>(metric_count_++);
      }
    }
  };
  add(StatusCatalogue());
  add(WiredTigerCatalogue());

  // Breadth first: the root is node 0.
  std::map<const Draft*, uint32_t> index_of;
  std::vector<const Draft*> order{&root};
  nodes_.push_back(Node{});
  index_of[&root] = 0;
  // A draft's place in `order` equals its index in `nodes_`, because both grow together; that is
  // why `i` serves as the parent index of the children.
  for (size_t i = 0; i < order.size(); ++i) {
    const Draft* d = order[i];
    if (d->metric != kNone && !d->children.empty()) {
      runtime::Panic("server-status catalogue: a metric's reply value is also a document");
    }
    nodes_[i].metric = d->metric;
    for (const auto& [key, child] : d->children) {
      index_of[child.get()] = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{key, static_cast<uint32_t>(i)});
      order.push_back(child.get());
    }
  }
  // The table is a power of two so that `mask_` can replace a division, and at most a quarter
  // full, so a probe always meets an empty slot and stops. 100 nodes, for example, give 512 slots.
  size_t size = 1;
  while (size < 4 * nodes_.size()) size <<= 1;
  table_.assign(size, 0);
  mask_ = size - 1;
  // The root is left out: it is nobody's child and is never looked up.
  for (uint32_t n = 1; n < nodes_.size(); ++n) {
    size_t h = Hash(nodes_[n].parent, nodes_[n].key) & mask_;
    while (table_[h] != 0) h = (h + 1) & mask_;
    table_[h] = n + 1;
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    sections_[i].doc_node = index_of.at(section_drafts[i].first);
    if (section_drafts[i].second != nullptr) {
      sections_[i].instead_of_node = static_cast<int32_t>(index_of.at(section_drafts[i].second));
    }
  }
}

size_t CatalogueIndex::Hash(uint32_t parent, std::string_view key) {
  // The length, the parent and a few bytes from both ends of the key, read with fixed-size
  // loads: replies hold hundreds of long statistic texts, most of them different in length or
  // at one end.
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    // For 4 to 7 bytes the two loads overlap and together cover the whole key.
    uint32_t a = 0, b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    head = a;
    tail = b;
  } else if (n > 0) {
    // First, middle and last byte cover the whole of a key of 1 to 3 bytes; with two bytes the
    // last one is simply taken twice.
    head = static_cast<uint8_t>(p[0]) | static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 |
           static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16;
  }
  uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^
               ((static_cast<uint64_t>(parent) << 32) | n);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

int32_t CatalogueIndex::Child(uint32_t parent, std::string_view key) const {
  for (size_t h = Hash(parent, key) & mask_;; h = (h + 1) & mask_) {
    const uint32_t slot = table_[h];
    // Entries are never removed, so an empty slot proves that the key is not further along the
    // probe run.
    if (slot == 0) return kNone;
    const Node& n = nodes_[slot - 1];
    if (n.parent == parent && n.key == key) return static_cast<int32_t>(slot - 1);
  }
}

// Scans the sections in order, so a name that two sections share gives the slot of the one listed
// first.
uint32_t CatalogueIndex::SlotOf(std::string_view name) const {
  for (const SectionSlots& s : sections_) {
    const std::string_view prefix = s.section->prefix;
    if (name.substr(0, prefix.size()) != prefix) continue;
    for (size_t i = 0; i < s.section->metrics.size(); ++i) {
      if (name.substr(prefix.size()) == s.section->metrics[i].name) {
        return s.first_metric + static_cast<uint32_t>(i);
      }
    }
  }
  runtime::Panic("server-status catalogue: no metric " + std::string(name));
}

}  // namespace qx::serverstatus::internal
