// A query event with every operation settable, for the aggregator's tests and benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"

namespace qx::queries::testing {

// Backs the accessors of the query event interface with public fields: a test sets a field and the
// code under test reads it through the virtual call. The defaults describe a plain query with id
// 1, no text, no tags and zero counters, so a case sets just what it is about. String and tag
// accessors return references into the object, so the event must outlive them, and a later write
// to a field shows through.
struct Event final : query::QueryEvent {
  std::string action = "query";
  uint64_t id = 1;
  std::string db, origin, user, verb, error, text, digest, app, conn;
  std::vector<query::Tag> tags;
  uint64_t affected = 0, examined = 0, sent = 0;
  int64_t duration = 0, lock = 0;
  bool blacklisted = false, cursor = false, truncated = false, noIndex = false, bad_index = false;
  bool slow = false;
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  const std::string& ApplicationName() const override { return app; }
  bool BadIndexFlag() const override { return bad_index; }
  const std::string& ConnectionId() const override { return conn; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  int64_t Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  int64_t LockTime() const override { return lock; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<query::Tag>& Tags() const override { return tags; }
  const std::string& Text() override { return text; }
  const std::string& TextEmptyReason() const override { return empty_; }
  // Derived from text, not settable on its own, so an event left at its defaults counts as having
  // no text.
  bool TextIsEmpty() const override { return text.empty(); }
  // Fixed at the default time point; the filters get their time through the now argument of Check.
  query::TimePoint Timestamp() const override { return {}; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

 private:
  // A member, so that TextEmptyReason can return a reference that stays valid after the call.
  std::string empty_;
};

}  // namespace qx::queries::testing
