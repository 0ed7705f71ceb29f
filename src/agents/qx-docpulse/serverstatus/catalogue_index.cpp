#include "agents/qx-docpulse/serverstatus/catalogue_index.h"

#include <algorithm>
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
      section_drafts.emplace_back(doc, instead);
      for (const Metric& m : s.metrics) {
        Draft* d = doc;
        for (std::string_view k : m.path) d = Descend(d, k);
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

  // Breadth first, so that the children of every node are contiguous (std::map keeps them
  // sorted by key).
  std::map<const Draft*, uint32_t> index_of;
  std::vector<const Draft*> order{&root};
  nodes_.push_back(Node{});
  index_of[&root] = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Draft* d = order[i];
    if (d->metric != kNone && !d->children.empty()) {
      runtime::Panic("server-status catalogue: a metric's reply value is also a document");
    }
    nodes_[i].metric = d->metric;
    nodes_[i].first_child = static_cast<uint32_t>(nodes_.size());
    nodes_[i].child_count = static_cast<uint32_t>(d->children.size());
    for (const auto& [key, child] : d->children) {
      index_of[child.get()] = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{key});
      order.push_back(child.get());
    }
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    sections_[i].doc_node = index_of.at(section_drafts[i].first);
    if (section_drafts[i].second != nullptr) {
      sections_[i].instead_of_node = static_cast<int32_t>(index_of.at(section_drafts[i].second));
    }
  }
}

int32_t CatalogueIndex::Child(uint32_t parent, std::string_view key) const {
  const Node& p = nodes_[parent];
  auto first = nodes_.begin() + p.first_child;
  auto last = first + p.child_count;
  auto it = std::lower_bound(first, last, key,
                             [](const Node& n, std::string_view k) { return n.key < k; });
  if (it == last || it->key != key) return kNone;
  return static_cast<int32_t>(it - nodes_.begin());
}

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
