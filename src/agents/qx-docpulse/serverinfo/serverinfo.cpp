/*
 * Reads the server's profiler settings at random intervals and offers the slow-operation threshold
 * to a record queue. The task row supplies a random source and the ticker's pace to the loop,
 * which hands every received tick to one sender object. That object counts ticks down, asks the
 * reader for the settings and sorts the outcome into a record, a retry or an end. Its return value
 * is what stops the loop, and each reading also updates the check-in state.
 */
#include "agents/qx-docpulse/serverinfo/serverinfo.h"

#include <algorithm>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

constexpr int64_t kMinTicks = 30;
constexpr int64_t kSpreadTicks = 61;  // 30 to 90 ticks between readings

class ConnectorProfileReader final : public ProfileReader {
 public:
  explicit ConnectorProfileReader(std::shared_ptr<mongoconnector::MongoDBConnector> conn)
      : conn_(std::move(conn)) {}
  runtime::Result<ProfilingStatus> ReadProfilingStatus() override {
    auto r = conn_->RunCommandDefaultDB(bsondoc::Document{{"profile", -1}});
    if (!r.ok()) return static_cast<const runtime::Error&>(r.error());
    auto doc = r->Decode();
    if (!doc.ok()) return runtime::Error(doc.error());
    ProfilingStatus p;
    QX_RETURN_IF_ERROR(
        hostvars::DecodeProfilingStatus(*doc, p, hostvars::ProfileNumbers::kLenient));
    return p;
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

}  // namespace

std::shared_ptr<ProfileReader> NewConnectorProfileReader(
    std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return std::make_shared<ConnectorProfileReader>(std::move(conn));
}

// No error at all counts as a known command, so a reply that is merely odd is not taken for an
// unsupported one.
bool isNoCmd(const std::optional<runtime::Error>& err) {
  if (!err) return false;
  for (const char* s :
       {"bad cmd", "no such command", "unrecognized command", "unsupported command"}) {
    if (gofmt::ContainsFold(err->message(), s)) return true;
  }
  return false;
}

bool ServerInfoSender::Tick() {
  // The count starts at 0, so the first tick takes it to -1 and reads at once.
  if (--n_ > 0) return true;
  // The next wait is drawn before the reading, so a failure keeps the same schedule. A draw of 17
  // gives 47 ticks.
  n_ = kMinTicks + intn_(kSpreadTicks);
  if (pace_) {
    pace_(n_, 0);
    n_ = 1;  // the next tick delivered is the one that reads
  }
  auto r = db_.ReadProfilingStatus();
  // A threshold of 0 is a valid setting and is sent; only a negative one is refused.
  if (r.ok() && r->Ok == 1 && r->SlowOpThresholdMs >= 0) {
    state_.Ok();
    // A full queue drops the record; the next reading sends it again.
    (void)server_info_.TrySend(common::MetricAgentData{common::kPlainValue, "slowOpThresholdMs",
                                                       std::to_string(r->SlowOpThresholdMs)});
    return true;
  }
  std::optional<runtime::Error> err;
  if (!r.ok()) err = r.error();
  // This check comes first because an unknown command is no fault of the setup: the check-in stays
  // OK although the task ends.
  if (isNoCmd(err)) {
    log::Println("sendServerInfo: profile unsupported; exiting");
    state_.Ok();
    return false;
  }
  if (err && errcodes::IsMgoErrUnauthorized(*err)) {
    log::Warnln("sendServerInfo: profile not authorized; exiting:", err->message());
    state_.Error("");
    return false;
  }
  // A lost connection or an odd reply: the threshold is read again at the next reading.
  if (err) {
    log::Warnln("sendServerInfo: profile failed:", err->message());
  } else {
    log::Warnf("sendServerInfo: profile failed: ok={} slowms={}", r->Ok, r->SlowOpThresholdMs);
  }
  state_.Error("");
  return true;
}

void sendServerInfo(const runtime::Chan<common::MetricAgentData>& serverInfo,
                    const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                    ProfileReader& db, const Intn& intn, const polytick::Pace& pace) {
  if (!serverInfo.valid()) return;
  ServerInfoSender sender(serverInfo, state, db, intn, pace);
  while (ticks.Recv()) {
    if (!sender.Tick()) return;
  }
}

metricagent::Task ServerInfoTask(runtime::Chan<common::MetricAgentData> serverInfo,
                                 std::shared_ptr<ProfileReader> db) {
  using metricagent::CheckIn;
  using metricagent::Subscription;
  return {"sendServerInfo", metricagent::Start::kRunner, CheckIn::State("sendServerInfo"),
          Subscription::Ticks("sendServerInfo"), [serverInfo, db](metricagent::TaskEnv& e) {
            sendServerInfo(
                serverInfo, e.ticks, *e.state, *db,
                [](int64_t n) {
                  // The cap keeps the result at n - 1 at most: for n = 61, a product that reached
                  // 61 would still give 60.
                  return std::min<int64_t>(
                      n - 1,
                      static_cast<int64_t>(metricagent::RandomUniform() * static_cast<double>(n)));
                },
                polytick::PaceOf(e.sub));
          }};
}

}  // namespace qx::docpulse
