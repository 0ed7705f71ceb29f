// The query-event record: the only implementation of the query::QueryEvent view.
// Producers make one per operation, fill its fields directly, and only then queue it (as a
// std::shared_ptr<query::QueryEvent>); afterwards nothing but the first `Text` and `Plan` calls
// change it, and the record has no lock of its own (see query.h).
//
//   auto ev = std::make_shared<queryevent::QueryEvent>();
//   ev->Qdigest = "orders.find(status:?)";
//   ev->Qid = ident::IDFromString(ev->Qdigest);
//   ev->QuncookedText = query::MakeStringer(std::move(stringer));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"

namespace qx::queryevent {

class QueryEvent final : public query::QueryEvent, public query::QueryEventWithPlan {
 public:
  // Fields in their documented order; a field a producer does not set keeps its zero value.
  uint64_t Qid = 0;
  std::string Qdatabase;
  std::string Qorigin;
  std::string Quser;
  std::string QconnID;
  std::string Qaction;
  std::string Qverb;
  std::string Qtext;
  std::string Qdigest;
  std::unique_ptr<query::Stringer> QuncookedText;
  std::vector<query::Tag> Qtags;
  uint64_t QrowsAffected = 0;
  uint64_t QrowsExamined = 0;
  uint64_t QrowsSent = 0;
  uint64_t QbytesSent = 0;
  int64_t Qduration = 0;  // ns
  int64_t QlockTime = 0;  // ns
  query::TimePoint Qtimestamp{};
  bool QisCursorOp = false;
  bool QdigestTrunc = false;
  bool QnoIndex = false;
  std::string QappName;
  std::unique_ptr<query::Stringer> QuncookedPlan;
  std::string Qplan;

  // The view.
  const std::string& Action() const override;  // "query" when Qaction is empty
  uint64_t AffectedRows() const override { return QrowsAffected; }
  const std::string& ApplicationName() const override { return QappName; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return QconnID; }
  const std::string& Database() const override { return Qdatabase; }
  const std::string& Digest() const override { return Qdigest; }
  bool DigestIsTruncated() const override { return QdigestTrunc; }
  int64_t Duration() const override { return Qduration; }
  const std::string& Error() const override;  // always empty
  uint64_t ExaminedRows() const override { return QrowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return QisCursorOp; }
  int64_t LockTime() const override { return QlockTime; }
  bool NoIndexFlag() const override { return QnoIndex; }
  const std::string& Origin() const override { return Qorigin; }
  uint64_t QueryID() const override { return Qid; }
  uint64_t SentRows() const override { return QrowsSent; }
  // 100 ms or more.
  bool SlowQueryFlag() const override { return Qduration > 99'999'999; }
  const std::vector<query::Tag>& Tags() const override { return Qtags; }
  // Renders QuncookedText into Qtext on the first call while Qtext is empty; an empty rendering
  // also drops the renderer.
  const std::string& Text() override;
  const std::string& TextEmptyReason() const override;  // always empty
  // No text and no renderer; renders nothing.
  bool TextIsEmpty() const override { return Qtext.empty() && !QuncookedText; }
  query::TimePoint Timestamp() const override { return Qtimestamp; }
  const std::string& User() const override { return Quser; }
  const std::string& Verb() const override { return Qverb; }
  uint32_t Warnings() const override { return 0; }

  // QueryEventWithPlan: the same lazy rendering with Qplan and QuncookedPlan.
  const std::string& Plan() override;

  uint64_t BytesSent() const { return QbytesSent; }
};

}  // namespace qx::queryevent
