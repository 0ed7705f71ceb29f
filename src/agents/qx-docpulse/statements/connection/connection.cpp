/*
 * Parses the two kinds of log message and keeps what they tell under the connection id in two
 * structures that must stay in step: a map with the data and an LRU list with the order of
 * recording. Messages are parsed before the lock is taken, and one that does not fit changes
 * nothing. Each write fills the map entry first and then calls RecordLocked, which removes from
 * the map whatever id the list pushed out.
 */
#include "agents/qx-docpulse/statements/connection/connection.h"

#include "core/runtime/task.h"

namespace qx::connection {
namespace {

stringlru::Lru MakeLru(uint32_t capacity) {
  auto l = stringlru::Lru::New(capacity);
  if (!l.ok()) runtime::Panic("connection table: " + l.error().message());
  return std::move(*l);
}

// A newline is not a space here, so neither a word nor a pattern space runs past the end of a
// line.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void SkipSpaces(std::string_view s, size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// One run of non-space characters after any spaces; "" when there is none.
std::string_view ScanWord(std::string_view s, size_t& i) {
  SkipSpaces(s, i);
  size_t start = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != '\n') ++i;
  return s.substr(start, i - start);
}

// The fixed text of the pattern: each space matches any run of spaces, other bytes themselves.
bool MatchLiteral(std::string_view s, size_t& i, std::string_view lit) {
  for (char c : lit) {
    if (c == ' ') {
      SkipSpaces(s, i);
      continue;
    }
    if (i >= s.size() || s[i] != c) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string ScanAuthenticatedPrincipal(std::string_view message) {
  size_t i = 0;
  if (!MatchLiteral(message, i, " Successfully authenticated as principal ")) return {};
  // With nothing between "principal " and "on admin", this reads "on" as the user; the " on "
  // below then fails at "admin", so no wrong name comes out.
  std::string_view user = ScanWord(message, i);
  if (user.empty()) return {};
  if (!MatchLiteral(message, i, " on ")) return {};
  if (ScanWord(message, i).empty()) return {};
  return std::string(user);
}

Table::Table(uint32_t capacity) : lru_(MakeLru(capacity)) {}

void Table::RecordLocked(const std::string& id) {
  auto pushed = lru_.Push(id);
  if (pushed.status == stringlru::PushStatus::kAddedEvicted) table_.erase(pushed.evicted);
}

void Table::AddOrigin(std::string_view message) {
  size_t paren = message.find(" (");
  if (paren == std::string_view::npos) return;
  std::string_view head = message.substr(0, paren);
  constexpr std::string_view kAccepted = "connection accepted from ";
  size_t at = head.find(kAccepted);
  if (at == std::string_view::npos) return;
  std::string_view rest = head.substr(at + kAccepted.size());
  size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view addr = rest.substr(0, sp);
  std::string_view idpart = rest.substr(sp + 1);
  // A 5-character "1.2.3" is refused, as is a bare "#": at least one character must follow it to
  // serve as the id.
  if (addr.size() < 7 || idpart.size() < 2 || idpart[0] != '#') return;
  std::string id(idpart.substr(1));
  runtime::MutexLock l(mu_);
  table_[id].origin = std::string(addr);
  RecordLocked(id);
}

void Table::AddUser(const std::string& id, std::string_view message) {
  std::string user = ScanAuthenticatedPrincipal(message);
  // AddUserCooked also takes an empty user, so a message that does not fit must stop here or it
  // would wipe the known name.
  if (!user.empty()) AddUserCooked(id, std::move(user));
}

void Table::AddUserCooked(const std::string& id, std::string user) {
  runtime::MutexLock l(mu_);
  table_[id].user = std::move(user);
  RecordLocked(id);
}

void Table::AddMetaFromProcesslist(int64_t id, std::string origin, std::string user) {
  std::string key = std::to_string(id);
  runtime::MutexLock l(mu_);
  auto [it, added] = table_.try_emplace(key);
  it->second.origin = std::move(origin);
  if (added || !user.empty()) it->second.user = std::move(user);
  RecordLocked(key);
}

void Table::Remove(const std::string& id) {
  runtime::MutexLock l(mu_);
  // Both structures forget the id; one left in the list would go on using up capacity.
  lru_.Evict(id);
  table_.erase(id);
}

OriginAndUser Table::Get(const std::string& id) const {
  runtime::MutexLock l(mu_);
  // Looks up with find, since operator[] would add an entry that the list does not know and so
  // could never evict.
  auto it = table_.find(id);
  return it == table_.end() ? OriginAndUser{} : it->second;
}

size_t Table::Size() const {
  runtime::MutexLock l(mu_);
  return table_.size();
}

Table& Global() {
  static Table* t = new Table(kCapacity);  // lives for the whole run
  return *t;
}

}  // namespace qx::connection
