// The read-only view of one observed database operation. Producers (the profiler
// and server-log parsers) fill a `queryevent::QueryEvent` record and hand it on as a
// `std::shared_ptr<QueryEvent>`; the metrics and sample-selection consumers read the same record
// through this view.
//
// Ownership: the record is complete before it is queued and lives as long as any consumer holds
// it. Thread safety: only `Text` (and `Plan` of `QueryEventWithPlan`) write, on the first call,
// and only the sample-selection task calls them; every other operation only reads. A consumer
// that calls `Text` or `Plan` from more than one task must guard the calls itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/digest/tag.h"

namespace qx::query {

using Tag = digest::Tag;
using TimePoint = std::chrono::system_clock::time_point;

// A text renderer: any object with one operation `String` (the sample-text renderer of the
// command digester, the plan renderer of the profiler). Rendering must not change what a later
// call renders.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// Wraps any value with `std::string String() const` (such as parsebson::BsonStringer) into a
// renderer.
template <class T>
std::unique_ptr<Stringer> MakeStringer(T value) {
  struct Holder final : Stringer {
    explicit Holder(T v) : v(std::move(v)) {}
    std::string String() const override { return v.String(); }
    T v;
  };
  return std::make_unique<Holder>(std::move(value));
}

// The 27 operations, in the order of their slots. Texts are returned by reference to the
// record's own storage.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual const std::string& Action() const = 0;           // 0
  virtual uint64_t AffectedRows() const = 0;               // 1
  virtual const std::string& ApplicationName() const = 0;  // 2
  virtual bool BadIndexFlag() const = 0;                   // 3
  virtual const std::string& ConnectionId() const = 0;     // 4
  virtual const std::string& Database() const = 0;         // 5
  virtual const std::string& Digest() const = 0;           // 6
  virtual bool DigestIsTruncated() const = 0;              // 7
  virtual int64_t Duration() const = 0;                    // 8: nanoseconds
  virtual const std::string& Error() const = 0;            // 9
  virtual uint64_t ExaminedRows() const = 0;               // 10
  virtual bool IsBlacklisted() const = 0;                  // 11
  virtual bool IsCursorOp() const = 0;                     // 12
  virtual int64_t LockTime() const = 0;                    // 13: nanoseconds
  virtual bool NoIndexFlag() const = 0;                    // 14
  virtual const std::string& Origin() const = 0;           // 15
  virtual uint64_t QueryID() const = 0;                    // 16
  virtual uint64_t SentRows() const = 0;                   // 17
  virtual bool SlowQueryFlag() const = 0;                  // 18
  virtual const std::vector<Tag>& Tags() const = 0;        // 19
  virtual const std::string& Text() = 0;                   // 20: renders on first demand
  virtual const std::string& TextEmptyReason() const = 0;  // 21
  virtual bool TextIsEmpty() const = 0;                    // 22
  virtual TimePoint Timestamp() const = 0;                 // 23
  virtual const std::string& User() const = 0;             // 24
  virtual const std::string& Verb() const = 0;             // 25
  virtual uint32_t Warnings() const = 0;                   // 26
};

// Optional view: an event that carries a plan text (tested with dynamic_cast by sample
// selection).
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual const std::string& Plan() = 0;  // renders on first demand
};

// Optional view: raw fields for the explainer. No event of this system offers it.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

}  // namespace qx::query
