/*
 * Gathers host tags from named sources and sends their union to the cloud API when it has changed.
 * Each source writes to its own queue; one receiving task reads them all and stores the latest
 * cleaned payload per source under the mutex. A second task wakes on ticks, merges the stored
 * payloads and compares the result with the last list sent. The two tasks share only the maps
 * under the lock, and the request is made after the lock is released.
 */
#include <map>
#include <optional>
#include <utility>

#include "agents/tags/syncer.h"
#include "core/runtime/scope_exit.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::tags {

using apiclient::Tag;
using apiclient::TagsPayload;

namespace {

bool allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at the start of `s`; 1 for an invalid byte.
size_t SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  // The size is checked before the second byte is read. A sequence cut short counts as single
  // invalid bytes: E2 82 at the end of the text gives 1 for each byte, and so two underscores.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 1;
  for (size_t i = 2; i < n; ++i) {
    if (!continuation(b(i))) return 1;
  }
  return n;
}

// Replaces each character outside the allowed set with one underscore, however many bytes it has:
// "Zürich/1" becomes "Z_rich_1". The underscore is itself allowed, so cleaning a second time
// changes nothing.
std::string CleanTagText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    size_t n = 1;
    if (allowed(c)) {
      out += static_cast<char>(c);
    } else {
      if (c >= 0x80) n = SequenceLength(s);
      out += '_';
    }
    s.remove_prefix(n);
  }
  return out;
}

// Compares position by position, which works because both lists come from cleanupTagNameValue,
// sorted by key.
bool SameTags(const std::vector<Tag>& a, const std::vector<Tag>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Key != b[i].Key || a[i].Value != b[i].Value) return false;
  }
  return true;
}

// The %v form of a tag list: "[{key value} ...]".
std::string TagList(const std::vector<Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    out += '{';
    out += tags[i].Key;
    out += ' ';
    out += tags[i].Value;
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

// Returns one tag per cleaned key, in key order. When keys collide the larger value wins, whatever
// the input order: "a b"=1 and "a_b"=2 give a_b=2. Values compare as text, so "9" beats "10".
std::vector<Tag> cleanupTagNameValue(const std::vector<Tag>& tags) {
  std::map<std::string, std::string> by_key;
  for (const Tag& t : tags) {
    std::string key = CleanTagText(t.Key);
    if (key.empty()) continue;
    std::string value = CleanTagText(t.Value);
    // The value is copied here, not moved, as the next line still needs it when the key exists.
    auto [it, inserted] = by_key.try_emplace(std::move(key), value);
    if (!inserted && value >= it->second) it->second = std::move(value);
  }
  std::vector<Tag> out;
  out.reserve(by_key.size());
  for (auto& [k, v] : by_key) out.push_back(Tag{k, std::move(v)});
  return out;
}

tagSyncer::tagSyncer(uint64_t hostID, std::shared_ptr<apiclient::Client> client, std::string mode)
    : host_id_(hostID), client_(std::move(client)), mirror_(mode == "mirror") {}

runtime::Chan<TagsPayload> tagSyncer::AddSource(const std::string& name) {
  bool open = false;
  {
    runtime::MutexLock l(mu_);
    auto it = sources_.find(name);
    if (it == sources_.end()) {
      sources_.emplace(name, true);
      runtime::Chan<TagsPayload> ch(1);
      added_.emplace_back(name, ch);
      // The flag is tested and set under the same lock under which receive() clears it. A new
      // source is therefore either picked up by the running task or starts a new one, and is not
      // left unread between the two.
      if (receiving_) {
        (void)wake_.TrySend(runtime::Unit{});  // a wake-up already waiting will do as well
      } else {
        receiving_ = true;
        runtime::Go("TagSources", [self = shared_from_this()] { self->receive(); });
      }
      return ch;
    }
    // Copied out so that the fatal line is written after the lock is released.
    open = it->second;
  }
  log::Fatalln("tag source", name, "already registered:", open);
}

void tagSyncer::receive() {
  std::vector<Source> open;
  for (;;) {
    {
      runtime::MutexLock l(mu_);
      // New sources are taken over before the test for emptiness, so the task does not end while
      // one is waiting.
      for (auto& s : added_) open.push_back(std::move(s));
      added_.clear();
      if (open.empty()) {
        receiving_ = false;
        return;
      }
    }
    // Sized before its addresses are handed to the select, and indexed like `open`: slot k belongs
    // to source k.
    std::vector<std::optional<TagsPayload>> got(open.size());
    runtime::Select sel;
    for (size_t i = 0; i < open.size(); ++i) sel.Recv(open[i].second, &got[i]);
    sel.Recv(wake_);
    const auto k = static_cast<size_t>(sel.Wait());
    // wake_ was registered after all the sources, so its index equals their number.
    if (k == open.size()) continue;  // a source was added
    // An empty slot means that the queue was closed. Erasing the source shifts the later indexes,
    // which is harmless because the select is built anew each round.
    if (got[k]) {
      store(open[k].first, *got[k]);
    } else {
      closed(open[k].first);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
}

// A payload replaces the source's earlier one entirely, and its removals are dropped. An empty
// list is stored too, so in mirror mode the source counts as having spoken.
void tagSyncer::store(const std::string& name, const TagsPayload& p) {
  TagsPayload stored{cleanupTagNameValue(p.Additions), {}};
  runtime::MutexLock l(mu_);
  tags_[name] = std::move(stored);
}

void tagSyncer::closed(const std::string& name) {
  runtime::MutexLock l(mu_);
  auto it = tags_.find(name);
  // A source that ends without tags is forgotten: it no longer holds back mirror mode, and its
  // name can be registered again. One that leaves tags stays registered, so adding its name again
  // is fatal.
  if (it == tags_.end() || it->second.Additions.empty()) {
    tags_.erase(name);
    sources_.erase(name);
  } else {
    sources_[name] = false;  // its last tags keep taking part
  }
}

void tagSyncer::SyncTags() {
  std::vector<Tag> joined;
  {
    runtime::MutexLock l(mu_);
    if (tags_.empty()) return;
    // Mirror mode removes what is not listed: wait until every source has spoken.
    if (mirror_ && tags_.size() != sources_.size()) return;
    for (const auto& [source, payload] : tags_) {
      joined.insert(joined.end(), payload.Additions.begin(), payload.Additions.end());
    }
  }
  // Sources may share a key, so the joined list is reduced once more; the larger value wins here
  // too.
  std::vector<Tag> merged = cleanupTagNameValue(joined);
  // last_sent_ starts empty, so an empty first result is not sent.
  if (SameTags(merged, last_sent_)) return;
  TagsPayload payload{merged, {}};
  if (mirror_) payload.Removals = {"*"};
  apiclient::Reply r = client_->Hosts.ModifyTags(host_id_, payload);
  // A failed update is left as not sent, so a later round sends it again.
  if (!r.ok()) {
    log::Warnln("can't update tags:", r.error());
    return;
  }
  if (r.StatusCode() != 200) {
    log::Warnln("can't update tags: HTTP", r.StatusCode());
    return;
  }
  log::Println("updated tags to", TagList(merged));
  // Recorded only after a 200, and moved only once the log line has read the list.
  last_sent_ = std::move(merged);
}

void tagSyncer::loop(const std::shared_ptr<polytick::Subscriber>& subs,
                     const runtime::Chan<runtime::Time>& ticks) {
  const runtime::ScopeExit withdraw([&subs] { subs->Unsubscribe(); });
  while (ticks.Recv()) SyncTags();
}

tagSyncer::View tagSyncer::view() {
  runtime::MutexLock l(mu_);
  View v;
  v.sources = sources_;
  for (const auto& [source, payload] : tags_) v.tags[source] = payload.Additions;
  return v;
}

std::shared_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<apiclient::Client> client, std::string mode) {
  // Must be owned by a shared pointer, because AddSource calls shared_from_this() for the
  // receiving task.
  auto s = std::make_shared<tagSyncer>(hostID, std::move(client), std::move(mode));
  subs->SetPeriod(60, 0);
  // Started here, so that the count of ticks begins now and not when the task gets going.
  runtime::Chan<runtime::Time> ticks = subs->C();
  // The task holds its own reference, so the syncer lives on until the tick queue is closed, even
  // if the caller drops it.
  runtime::Go("TagSyncer", [s, subs, ticks] { s->loop(subs, ticks); });
  return s;
}

}  // namespace qx::tags
