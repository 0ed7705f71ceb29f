/*
 * Holds the digester's settings as file-level state that the setters write and the functions in
 * `settings` read back. The tag sets are replaced whole under a mutex, so they can change while
 * digests run. The rest has no lock, and its readers hand out references or raw pointers into the
 * globals, so a setter called during a digest could free an expression in use. User patterns are
 * compiled when set, which reports a bad one to the caller early.
 */
#include "core/digest/settings.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <set>

#include "core/runtime/mutex.h"

namespace qx::digest {
namespace {

using NameSet = std::set<std::string, std::less<>>;

struct TagSets {
  runtime::Mutex mu;
  std::optional<NameSet> deny QX_GUARDED_BY(mu);
  std::optional<NameSet> allow QX_GUARDED_BY(mu);
};

TagSets& Tags() {
  static TagSets* sets = new TagSets();  // never destroyed: digests may run during exit
  return *sets;
}

// Written at start-up before the first digest, read without a lock afterwards.
std::vector<std::string> g_stopwords;
// Indexed by the StripVerb values, which the slots in SetColumnStripRegexp must match; null means
// no stripping for that verb.
std::array<std::unique_ptr<re2::RE2>, 3> g_strip;
std::unique_ptr<re2::RE2> g_preserve;
// A flag of its own, since "*" alone is not a valid expression.
bool g_preserve_all = false;

// Returns no set when every name is empty, so such a list switches the filter off.
std::optional<NameSet> MakeSet(const std::vector<std::string>& names) {
  std::optional<NameSet> set;
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (!set) set.emplace();
    set->insert(n);
  }
  return set;
}

// Compiles a user pattern: Perl-like syntax, leftmost-first, no logging of bad patterns.
runtime::Result<std::unique_ptr<re2::RE2>> Compile(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  // RE2 does not throw on a bad pattern; ok() must be checked before use.
  if (!re->ok()) return runtime::Error(re->error());
  return re;
}

}  // namespace

void SetStopwords(const std::vector<std::string>& words) { g_stopwords = words; }

void SetDenylistedTags(const std::vector<std::string>& names) {
  // Built before locking, so that copying the names does not hold up a digest waiting in
  // TagAllowed.
  auto set = MakeSet(names);
  TagSets& t = Tags();
  runtime::MutexLock l(t.mu);
  t.deny = std::move(set);
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  auto set = MakeSet(names);
  TagSets& t = Tags();
  runtime::MutexLock l(t.mu);
  t.allow = std::move(set);
}

runtime::Status SetColumnStripRegexp(const std::string& pattern,
                                     const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  for (const auto& verb : verbs.empty() ? kAll : verbs) {
    size_t slot;
    if (verb == "insert") {
      slot = 0;
    } else if (verb == "select") {
      slot = 1;
    } else if (verb == "update") {
      slot = 2;
    } else {
      return runtime::Error("unsupported verb: " + verb);
    }
    // Cleared before compiling, so a bad pattern leaves this verb without an expression, not with
    // its old one. Verbs handled earlier in the list keep the new one.
    g_strip[slot].reset();
    if (pattern.empty()) continue;
    auto re = Compile(pattern);
    if (!re.ok()) return re.error();
    g_strip[slot] = std::move(*re);
  }
  return runtime::OkStatus();
}

runtime::Status SetPreserveLiteralRegexp(const std::string& pattern) {
  // Both forms are cleared first, so at most one is active and a bad pattern leaves neither.
  g_preserve.reset();
  g_preserve_all = pattern == "*";
  if (pattern.empty() || g_preserve_all) return runtime::OkStatus();
  auto re = Compile(pattern);
  if (!re.ok()) return re.error();
  g_preserve = std::move(*re);
  return runtime::OkStatus();
}

namespace settings {

const std::vector<std::string>& Stopwords() { return g_stopwords; }

const re2::RE2* ColumnStripRegexp(StripVerb verb) {
  return g_strip[static_cast<size_t>(verb)].get();
}

const re2::RE2* PreserveRegexp() { return g_preserve.get(); }

bool PreserveAll() { return g_preserve_all; }

bool TagAllowed(std::string_view name) {
  TagSets& t = Tags();
  runtime::MutexLock l(t.mu);
  // A filled allow set decides alone, even for a name that is also denied. The transparent
  // comparator lets find() take the view without building a string.
  if (t.allow && !t.allow->empty()) return t.allow->find(name) != t.allow->end();
  return !(t.deny && t.deny->find(name) != t.deny->end());
}

}  // namespace settings
}  // namespace qx::digest
