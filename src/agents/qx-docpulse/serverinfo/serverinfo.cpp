#include "agents/qx-docpulse/serverinfo/serverinfo.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

constexpr int64_t kMinTicks = 30;
constexpr int64_t kSpreadTicks = 61;  // 30 to 90 ticks between readings
constexpr const char* kUnauthorizedCode = "13";

bool Number(const bson_iter_t* it, double* out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_BOOL:
      *out = bson_iter_as_double(it);
      return true;
    default:
      return false;
  }
}

int64_t ToInt(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<int64_t>(v);
}

class ConnectorProfileReader final : public ProfileReader {
 public:
  explicit ConnectorProfileReader(std::shared_ptr<mongoconnector::MongoDBConnector> conn)
      : conn_(std::move(conn)) {}
  runtime::Result<ProfilingStatus> ReadProfilingStatus() override {
    auto r = conn_->RunCommandDefaultDB(bsondoc::Document{{"profile", -1}});
    if (!r.ok()) return static_cast<const runtime::Error&>(r.error());
    return DecodeProfilingStatus(r->data(), r->size());
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

}  // namespace

std::shared_ptr<ProfileReader> NewConnectorProfileReader(
    std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return std::make_shared<ConnectorProfileReader>(std::move(conn));
}

void ProfilingStatus::LoadToMap(std::map<std::string, std::string>& variables) const {
  variables["profiler_slow_query_ms"] = std::to_string(SlowOpThresholdMs);
  variables["profiler_level"] = std::to_string(ProfilingLevel);
  std::string rate;
  if (SampleRate < 0) {
    rate = "0";
  } else if (SampleRate == 0 || SampleRate >= 1) {
    rate = "1";
  } else {
    rate = fmt::format("{:.3f}", SampleRate);
  }
  variables["profiler_sample_rate"] = rate;
}

runtime::Result<ProfilingStatus> DecodeProfilingStatus(const uint8_t* data, size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return runtime::Error("profile: reply is not BSON");
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return runtime::Error("profile: reply is not BSON");
  ProfilingStatus p;
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    double v = 0;
    if (key != "slowms" && key != "sampleRate" && key != "was" && key != "ok") continue;
    if (!Number(&it, &v)) {
      return runtime::Error(fmt::format("profile: \"{}\" is not a number", key));
    }
    if (key == "slowms") p.SlowOpThresholdMs = ToInt(v);
    if (key == "sampleRate") p.SampleRate = v;
    if (key == "was") p.ProfilingLevel = ToInt(v);
    if (key == "ok") p.Ok = ToInt(v);
  }
  return p;
}

bool isNoCmd(const std::optional<runtime::Error>& err) {
  if (!err) return false;
  std::string text = err->message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* s :
       {"bad cmd", "no such command", "unrecognized command", "unsupported command"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

bool ServerInfoSender::Tick() {
  if (--n_ > 0) return true;
  n_ = kMinTicks + intn_(kSpreadTicks);
  auto r = db_.ReadProfilingStatus();
  if (r.ok() && r->Ok == 1 && r->SlowOpThresholdMs >= 0) {
    state_.Ok();
    // A full queue drops the record; the next reading sends it again.
    (void)serverInfo_.TrySend(common::MetricAgentData{common::kPlainValue, "slowOpThresholdMs",
                                                      std::to_string(r->SlowOpThresholdMs)});
    return true;
  }
  std::optional<runtime::Error> err;
  if (!r.ok()) err = r.error();
  if (isNoCmd(err)) {
    log::Println("sendServerInfo: profile unsupported; exiting");
    state_.Ok();
    return false;
  }
  if (err && err->code() == kUnauthorizedCode) {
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
                    ProfileReader& db, const Intn& intn) {
  if (!serverInfo.valid()) return;
  ServerInfoSender sender(serverInfo, state, db, intn);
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
            sendServerInfo(serverInfo, e.ticks, *e.state, *db, [](int64_t n) {
              return std::min<int64_t>(n - 1, static_cast<int64_t>(metricagent::RandomUniform() *
                                                                   static_cast<double>(n)));
            });
          }};
}

}  // namespace qx::docpulse
