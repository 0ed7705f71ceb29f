// The explain of one query sample: the server command rebuilt from the raw command the
// capture agent attached, the server's reply checked, and the plan record written.
//
//   ConnectorTarget target(conn);                    // or any ExplainTarget in tests
//   auto r = samples::ExplainQuery(target, {id, text, raw, db, has_find, coll, withhold},
//                                  reject);
//   if (!r.ok() && samples::IsNotAuthorized(r.error())) ... skip the database for an hour ...
//
// `reject` is called with the query id for every query that is not to be explained again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/runtime/result.h"

namespace qx::samples {

// The two errors the explain worker tells apart (by their code).
const runtime::Error& ErrBlacklisted();    // "blacklisted database or query"
const runtime::Error& ErrNotAuthorized();  // "unauthorized (db)"
bool IsBlacklisted(const runtime::Error& e);
bool IsNotAuthorized(const runtime::Error& e);

// What the explain needs from the server.
class ExplainTarget {
 public:
  virtual ~ExplainTarget() = default;
  // The reply document of `command` on `db`; the driver's error when it failed (also for a
  // reply with ok 0).
  virtual runtime::Result<bsondoc::Document> RunCommand(std::string_view db,
                                                        const bsondoc::Document& command) = 0;
  // The index documents of the collection, read within a server time limit of one second;
  // none when the listing could not start.
  virtual std::optional<std::vector<bsondoc::Document>> ListIndexes(std::string_view db,
                                                                    std::string_view coll) = 0;
};

// The shared connector as an ExplainTarget.
class ConnectorTarget final : public ExplainTarget {
 public:
  explicit ConnectorTarget(std::shared_ptr<mongoconnector::MongoDBConnector> conn)
      : conn_(std::move(conn)) {}
  runtime::Result<bsondoc::Document> RunCommand(std::string_view db,
                                                const bsondoc::Document& command) override;
  std::optional<std::vector<bsondoc::Document>> ListIndexes(std::string_view db,
                                                            std::string_view coll) override;

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

// The command to send for the raw command `d`.
struct ExplainCommand {
  bsondoc::Document command;  // already wrapped in {explain: ...} unless `aggregate`
  std::string collection;
  bool aggregate = false;
};
// Errors are ErrBlacklisted (after the warning line of the reason).
runtime::Result<ExplainCommand> BuildExplainCommand(uint64_t id, const bsondoc::Document& d,
                                                    std::string_view collection, bool has_find);

// The status of an explain reply: ok, ErrNotAuthorized, or an error naming what is wrong.
runtime::Status CheckReply(const bsondoc::Document& r);

struct ExplainRequest {
  uint64_t id = 0;
  std::string_view text;
  std::string_view raw;  // the raw command's BSON
  std::string_view database;
  bool has_find = false;
  std::string_view collection;  // trimmed
  bool withhold = false;        // answer an empty plan text (the sample's text is withheld)
};

struct ExplainResult {
  std::string plan;  // the plan record's JSON; empty when withheld
  bool no_index = false;
};

// The plan record of reply `r` to the command `c`; ErrBlacklisted when the reply holds no plan.
runtime::Result<ExplainResult> PlanRecord(ExplainTarget& target, const ExplainRequest& req,
                                          const ExplainCommand& c, const bsondoc::Document& r);

runtime::Result<ExplainResult> ExplainQuery(ExplainTarget& target, const ExplainRequest& req,
                                            const std::function<void(uint64_t)>& reject);

}  // namespace qx::samples
