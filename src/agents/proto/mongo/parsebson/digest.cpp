// The command digester.
//
// The failure for "any other list type" ("arg type?", a digest ending in "...") cannot
// occur here: the document model has exactly three list kinds (document, array, binary data),
// so that path is not written.
//
// Depth: the digester recurses once per nested document. Decoded documents are at most
// bsondoc::kMaxDepth deep; for a document built deeper in code, documents below that depth are
// written with their names only (as if not expanded), so the stack stays bounded.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/gotext.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/digest/limits.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::parsebson {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::Document;
using bsondoc::Element;
using bsondoc::Value;
using gofmt::TrimSpace;
using mongodigest::AppendDigestString;

namespace {

// The report-once sets: names reported as unknown, extractor errors reported. Process-wide,
// only growing, guarded by one mutex.
struct ReportOnce {
  runtime::Mutex mu;
  std::unordered_set<std::string> unknown_methods QX_GUARDED_BY(mu);
  std::unordered_set<std::string> invalid_arg_errors QX_GUARDED_BY(mu);
};

ReportOnce& Reports() {
  static auto* r = new ReportOnce;
  return *r;
}

// ignoredKeys: compared with names after digesting.
bool IsIgnoredKey(std::string_view k) {
  switch (k.size()) {
    case 2:
      return k == "$?";
    case 3:
      return k == "$db";
    case 4:
      return k == "lsid";
    case 12:
      return k == "$clustertime";
    case 15:
      return k == "$readpreference";
    default:
      return false;
  }
}

bool IsListKind(const Value& v) { return v.is<Document>() || v.is<Array>() || v.is<Binary>(); }

// Byte order of names, as std::string's operator<: the first bytes decide most comparisons,
// without a call to memcmp.
bool NameLess(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Sorts elements [from, end) by raw name in byte order, in place. The order of indexes is
// sorted first and the elements are then moved along the permutation's cycles, so that an
// element in place is never moved and the others are moved once.
void SortElements(Document& d, size_t from) {
  auto& e = d.elements();
  const size_t n = e.size() - from;
  if (n < 2) return;
  Element* base = e.data() + from;
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !NameLess(base[i].name, base[i - 1].name);
  if (sorted) return;

  uint32_t small[32];
  std::vector<uint32_t> big;
  uint32_t* idx = small;
  if (n > std::size(small)) {
    big.resize(n);
    idx = big.data();
  }
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  std::sort(idx, idx + n,
            [base](uint32_t a, uint32_t b) { return NameLess(base[a].name, base[b].name); });
  // Position i receives the element now at idx[i].
  for (size_t start = 0; start < n; ++start) {
    if (idx[start] == start) continue;
    Element tmp = std::move(base[start]);
    size_t j = start;
    while (idx[j] != start) {
      size_t next = idx[j];
      base[j] = std::move(base[next]);
      idx[j] = static_cast<uint32_t>(j);
      j = next;
    }
    base[j] = std::move(tmp);
    idx[j] = static_cast<uint32_t>(j);
  }
}

// Per-task scratch space, reused from call to call so that a digest allocates nothing in the
// steady state.
struct Scratch {
  std::string key;    // the current element's key
  std::string arena;  // the top-level keys seen under sort-all, one after another
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // (offset, length) into arena
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

// The set of top-level keys seen under sort-all: a linear search while small, a hash set once
// a document has many top-level names.
class SeenKeys {
 public:
  explicit SeenKeys(Scratch& s) : s_(s) {
    s_.arena.clear();
    s_.seen.clear();
  }
  // False when `k` was seen before.
  bool Insert(const std::string& k) {
    if (big_.empty()) {
      for (const auto& [off, len] : s_.seen) {
        if (len == k.size() && s_.arena.compare(off, len, k) == 0) return false;
      }
      if (s_.seen.size() < 32) {
        s_.seen.emplace_back(static_cast<uint32_t>(s_.arena.size()),
                             static_cast<uint32_t>(k.size()));
        s_.arena += k;
        return true;
      }
      for (const auto& [off, len] : s_.seen) big_.insert(s_.arena.substr(off, len));
    }
    return big_.insert(k).second;
  }

 private:
  Scratch& s_;
  std::unordered_set<std::string> big_;
};

// The digest being written: appends stop at the length limit (everything the buffer holds
// counts); `over` records that something was cut.
class Writer {
 public:
  Writer(std::string& buf, size_t cap) : buf_(buf), cap_(cap) {}

  void Put(std::string_view s) {
    if (buf_.size() + s.size() <= cap_) {
      buf_.append(s);
      return;
    }
    over_ = true;
    if (buf_.size() < cap_) buf_.append(s.substr(0, cap_ - buf_.size()));
  }
  void Put(char c) {
    if (buf_.size() < cap_) {
      buf_ += c;
    } else {
      over_ = true;
    }
  }
  bool over() const { return over_; }
  std::string& buf() { return buf_; }

 private:
  std::string& buf_;
  size_t cap_;
  bool over_ = false;
};

struct Digester {
  Writer& w;
  uint8_t sort;
  uint8_t strip;
  std::string_view troublesome;
  std::vector<digest::Tag>* tags;
  Scratch& scratch;
  std::string& key;  // the current element's key

  // Key of a nested element: DigestString of the trimmed name.
  void NestedKey(std::string_view name) {
    key.clear();
    AppendDigestString(key, TrimSpace(name));
  }

  // Key of a top-level element: trimmed, lower-cased, then DigestString.
  void TopKey(std::string_view name) {
    key.clear();
    std::string_view t = TrimSpace(name);
    bool ascii = std::all_of(t.begin(), t.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      AppendDigestString(key, t);  // DigestString lowers ASCII itself
    } else {
      AppendDigestString(key, internal::Lower(t));
    }
  }

  // parseBSONrec.
  void Rec(Document& d, bool sort_flag, bool expand, int depth) {
    if (sort_flag) SortElements(d, 0);
    bool expand_children = expand && depth < bsondoc::kMaxDepth;
    w.Put('{');
    bool first = true;
    for (Element& e : d) {
      NestedKey(e.name);
      if (IsIgnoredKey(key)) continue;
      if (!first) w.Put(", ");
      first = false;
      w.Put(key);
      w.Put(':');
      Value& v = e.value;
      if (expand_children && IsListKind(v)) {
        if (Array* a = v.get_if<Array>()) {
          ArrayValue(*a, sort_flag, expand, depth);
        } else if (Document* sub = v.get_if<Document>()) {
          Rec(*sub, sort_flag, expand, depth + 1);
        } else {
          w.Put('?');  // binary data
        }
      } else {
        w.Put('?');
      }
    }
    w.Put('}');
  }

  // An array value: "?" when empty; documents written one after another; the first other
  // element is "?" and ends the array.
  void ArrayValue(Array& a, bool sort_flag, bool expand, int depth) {
    if (a.empty()) {
      w.Put('?');
      return;
    }
    bool first = true;
    for (Value& item : a) {
      if (!first) w.Put(", ");
      first = false;
      if (Document* sub = item.get_if<Document>()) {
        Rec(*sub, sort_flag, expand, depth + 1);
      } else {
        w.Put('?');
        return;
      }
    }
  }

  // The arguments: elements [from, end).
  void Args(Document& doc, size_t from, bool sort_all) {
    if (sort_all) SortElements(doc, from);
    SeenKeys seen(scratch);
    bool first = true;
    for (size_t i = from; i < doc.size(); ++i) {
      Element& e = doc[i];
      TopKey(e.name);
      if (IsIgnoredKey(key)) continue;
      if (sort_all && !seen.Insert(key)) continue;
      if (!first) w.Put(", ");
      first = false;
      w.Put(key);
      w.Put(':');

      bool sort_nested;
      bool expand;
      if (key == troublesome) {  // also an empty key where no troublesome field applies
        if (strip >= 2) {
          w.Put('?');
          continue;
        }
        sort_nested = sort >= 1;
        expand = strip == 0;
      } else {
        if (strip >= 3) {
          w.Put('?');
          continue;
        }
        sort_nested = false;
        expand = true;
      }
      const bool sort_flag = sort_nested || sort_all;

      Value& v = e.value;
      if (!IsListKind(v)) {  // e
        w.Put('?');
        if (key == "comment") {
          if (const std::string* s = v.get_if<std::string>()) addTags(*tags, *s);
        }
        continue;
      }
      if (key == "$comment") {  // f
        w.Put('?');
        if (const Document* c = v.get_if<Document>()) {
          for (const Element& ce : *c) {
            const std::string* s = ce.value.get_if<std::string>();
            if (s == nullptr) continue;
            std::string name = mongodigest::DigestString(ce.name);
            if (name.empty()) continue;
            std::string value = mongodigest::DigestString(*s);
            if (value.empty()) continue;
            tags->push_back(digest::Tag{std::move(name), std::move(value)});
          }
        }
        continue;
      }
      if (v.is<Binary>()) {  // g
        w.Put('?');
      } else if (Document* sub = v.get_if<Document>()) {  // h
        Rec(*sub, sort_flag, expand, 1);
      } else {  // i
        ArrayValue(v.get<Array>(), sort_flag, expand, 0);
      }
    }
  }
};

// The first element's name as a command name: trimmed, lower-cased, one leading "_" dropped.
std::string CommandName(std::string_view raw) {
  std::string n = internal::Lower(TrimSpace(raw));
  if (!n.empty() && n[0] == '_') n.erase(0, 1);
  return n;
}

}  // namespace

void addTags(std::vector<digest::Tag>& tags, std::string_view comment) {
  const std::string& delims = digest::TagDelimiters();
  if (delims.size() != 2) return;
  const char name_value = delims[0];
  const char separator = delims[1];
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find(separator, start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view piece = comment.substr(start, end - start);
    size_t eq = piece.find(name_value);
    // Exactly two parts: one name-value separator.
    if (eq != std::string_view::npos && piece.find(name_value, eq + 1) == std::string_view::npos) {
      std::string name = mongodigest::DigestString(piece.substr(0, eq));
      std::string value = mongodigest::DigestString(piece.substr(eq + 1));
      if (!name.empty() && !value.empty()) {
        tags.push_back(digest::Tag{std::move(name), std::move(value)});
      }
    }
    start = end + 1;
  }
}

ParseResult ParseBSON(Document& doc, std::string& buffer, bool filter) {
  ParseResult r;
  const digestlevel::Levels levels = digestlevel::GetLevels();
  const int max_len = digest::MaxDigestLength();
  const size_t cap = max_len > 0 ? static_cast<size_t>(max_len) : 0;
  Writer w(buffer, cap);
  Scratch& scratch = ThreadScratch();
  Digester d{w, levels.sort, levels.strip, {}, &r.tags, scratch, scratch.key};

  if (filter) {
    w.Put("find(");
    r.method = "find";
    d.Args(doc, 0, levels.sort >= 2);
  } else {
    if (doc.empty()) return r;
    std::string name = CommandName(doc[0].name);
    while (name == "$query" || name == "query") {
      Document* inner = doc[0].value.get_if<Document>();
      if (inner == nullptr || inner->empty()) break;
      Element first = std::move((*inner)[0]);  // the inner document's other elements go
      doc[0] = std::move(first);
      r.wrapped = std::string(TrimSpace(doc[0].name));
      name = CommandName(doc[0].name);
    }
    if (name == "$msg") return ParseResult{};

    bool sort_all = false;
    const MongoMethodDesc* desc = LookupMethod(name);
    if (desc != nullptr) {
      sort_all = desc->ItsAfind ? levels.sort >= 2 : levels.sort >= 3;
      if (desc->HasCollection) {
        std::string coll;
        if (desc->CollExtractor != nullptr) {
          coll = desc->CollExtractor(doc);
        } else if (const std::string* s = doc[0].value.get_if<std::string>()) {
          coll = std::string(TrimSpace(*s));
        }
        if (coll.empty()) {
          buffer.clear();
          if (log::GetLevel() >= log::DEBUG) {
            log::Debugf("cannot get collection {}", bsondoc::DebugString(doc));
          }
          return ParseResult{};
        }
        scratch.key.clear();
        AppendDigestString(scratch.key, coll);
        w.Put(scratch.key);
        w.Put('.');
        r.collection = std::move(coll);
      }
      if (desc->ArgsExtractor != nullptr) {
        ArgsResult a = desc->ArgsExtractor(doc);
        if (!a.ok()) {
          buffer.clear();
          const std::string& problem = a.error().message();
          ReportOnce& rep = Reports();
          runtime::MutexLock lock(rep.mu);
          if (rep.invalid_arg_errors.insert(problem).second) {
            log::Warnf("invalid args for command [{}] err={}", name, problem);
          }
          return ParseResult{};
        }
        r.args = std::move(a).value();
      }
      if (!desc->TroublesomeField.empty()) {
        if (levels.sort >= 2) sort_all = true;
        d.troublesome = desc->TroublesomeField;
      }
      r.method = name;
    } else {
      {
        ReportOnce& rep = Reports();
        runtime::MutexLock lock(rep.mu);
        if (rep.unknown_methods.insert(name).second) log::Println("Unknown method", name);
      }
      r.method = mongodigest::DigestString(name);
      sort_all = true;
    }
    w.Put(r.method);
    w.Put('(');
    d.Args(doc, 1, sort_all);
  }

  // Closing and length limit.
  if (!w.over() && buffer.size() < cap) {
    buffer += ')';
    r.truncated = false;
  } else {
    if (buffer.size() > cap) buffer.resize(cap);
    r.truncated = true;
  }
  return r;
}

}  // namespace qx::parsebson
