/*
 * Gathers variables from a MongoDB server through the reader functions in Sources and passes them
 * on. For each tick the loop asks the Schedule whether it is due, runs one collection, queues the
 * host map, and sends the replica set's changed entries to the cloud client. Due, Collected and
 * After have to run in that order, because After leaves the ticker's pace alone until a collection
 * has succeeded. Two things last between collections besides the schedule and the error memory:
 * the replica-set switch in Sources, which is only cleared here, and the map of reported values,
 * which changes only after an accepted report.
 */
#include "agents/qx-docpulse/variables/variables.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "agents/common/currenterror/currenterror.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/require.h"
#include "log/log.h"
#include "xnet/proxy/proxy.h"

namespace qx::variables {
namespace {

using runtime::Error;

// A remembered refusal is held as an error result, and only an error equal to it counts. With no
// refusal object each profiler error is a real failure and ends the collection.
bool IsRefusal(const Error& err, hostvars::ProfilerRefusal* refusal) {
  if (refusal == nullptr) return false;
  auto known = refusal->Get();
  return !known.ok() && known.error() == err;
}

// "self_name" and "can_resolve_hostname" of the own member.
void LoadSelf(const hostvars::ReplSetStatusMember& self, hostvars::NameResolver& resolver,
              Variables& host) {
  host["self_name"] = self.Name;
  // Set first, so that each early return below for an unusable or unresolved name leaves "false"
  // in place.
  host["can_resolve_hostname"] = "false";
  auto hp = proxy::SplitHostPort(self.Name);
  if (!hp.ok() || hp->first.empty()) {
    std::string why = hp.ok() ? "<nil>" : hp.error().message();  // Go prints a nil error so
    log::Debugf("error parsing member.Name ({}): {}", gofmt::Quote(self.Name), why);
    return;
  }
  const std::string& name = hp->first;
  // A host name counts as resolvable without being looked up: "db1:27017" gives "true" with no
  // question to the resolver. Only an IP literal goes on to the reverse lookup, which must return
  // at least one name.
  if (!hostvars::IsIPLiteral(name)) {
    host["can_resolve_hostname"] = "true";
    return;
  }
  auto names = resolver.LookupAddr(name);
  if (names.ok() && !names->empty()) {
    host["can_resolve_hostname"] = "true";
    return;
  }
  std::string why = names.ok() ? "<nil>" : names.error().message();
  log::Debugf("error looking up member.Name ({} -> {}): {}", gofmt::Quote(self.Name),
              gofmt::Quote(name), why);
}

// The entries of `repl` whose value differs from the last reported one.
Variables Difference(const Variables& repl, const Variables& cache) {
  Variables diff;
  // Only the current entries are walked, so a variable that has disappeared since the last report
  // is not mentioned to the cloud.
  for (const auto& [name, value] : repl) {
    auto it = cache.find(name);
    // The conditional yields a temporary string whose life the reference extends. An unreported
    // variable compares as empty, so a new one with an empty value is not part of the difference.
    const std::string& held = it == cache.end() ? std::string() : it->second;
    if (held != value) diff.emplace(name, value);
  }
  return diff;
}

hostvars::NameResolver& Resolver(const Sources& s) {
  return *runtime::Require(s.resolver, "variables::Sources", "resolver");
}

}  // namespace

Sources MongoSources(std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                     docpulse::ClusterRole role, hostvars::ProfilerRefusal& refusal,
                     hostvars::NameResolver& resolver) {
  Sources s;
  // Each reader holds its own share of the connector, which therefore lives as long as the Sources
  // or a copy of it. The refusal and the resolver are only referred to and must outlive them.
  s.readBuildInfo = [conn] { return hostvars::ReadBuildInfo(*conn); };
  s.readOptions = [conn] { return docpulse::ReadOptions(*conn); };
  s.readProfilerOptions = [conn, &refusal] {
    return hostvars::ReadProfilerOptions(*conn, refusal);
  };
  s.readReplSetConfig = [conn] { return hostvars::ReadReplSetConfig(*conn); };
  s.readReplSetStatus = [conn] { return hostvars::ReadReplSetStatus(*conn); };
  s.replEnabled =
      role == docpulse::ClusterRole::kMongod || role == docpulse::ClusterRole::kConfigServer;
  s.refusal = &refusal;
  s.resolver = &resolver;
  return s;
}

// Build information, options and profiler settings come first, and an error in one of them
// discards the whole collection, except a remembered profiler refusal, which just leaves its
// variables out. `s` is not const because a server without replication switches its checks off
// here.
runtime::Result<Collected> doGetVariables(Sources& s, bool enable_replset) {
  Collected c;
  auto build = s.readBuildInfo();
  if (!build.ok()) return build.error().Wrap("build info: ");
  hostvars::LoadToMap(*build, c.host);

  auto opts = s.readOptions();
  if (!opts.ok()) {
    log::Warnln("options:", opts.error());
    return opts.error();
  }
  hostvars::LoadToMap(*opts, c.host);

  auto prof = s.readProfilerOptions();
  if (prof.ok()) {
    hostvars::LoadToMap(*prof, c.host);
  } else if (!IsRefusal(prof.error(), s.refusal)) {
    log::Warnln("profiler:", prof.error());
    return prof.error();
  }

  if (!s.replEnabled || !enable_replset) return c;
  auto status = s.readReplSetStatus();
  if (!status.ok()) {
    log::Warnln("ReplSetStatus: ", status.error());
    // This failure is recognised by its text and still gives a successful collection with the host
    // variables. The cleared flag stays in these Sources, so later collections no longer run the
    // command.
    if (status.error().message().find("NoReplicationEnabled") != std::string::npos) {
      log::Println("disabling replica set checks");
      s.replEnabled = false;
      return c;
    }
    return status.error().Wrap("replSetStatus: ");
  }
  bool primary = false;
  if (status->Members) {
    for (const auto& m : *status->Members) {
      // Only the first member marked as self is looked at. State 1 is the primary; without a
      // member list, or without an own entry, the server is treated as not primary.
      if (!m.Self) continue;
      LoadSelf(m, Resolver(s), c.host);
      primary = m.State == 1;
      break;
    }
  }
  if (!primary) return c;
  Variables repl;
  hostvars::LoadToMap(*status, repl);
  auto config = s.readReplSetConfig();
  if (config.ok()) {
    hostvars::LoadToMap(*config, repl, Resolver(s));
  } else {
    // A failed configuration read costs only its own variables; those from the status are still
    // returned.
    log::Warnln("replSetConfig:", config.error());
  }
  c.repl = std::move(repl);
  return c;
}

// Worked example for period 15 with a paced ticker: the last tick was at 1700000010 and a clock
// step brings the next to 1700000032. It is 7 past a multiple, but Multiple rises from 113333334
// to 113333335, so it is due.
bool Schedule::Due(int64_t second) const {
  if (first_ || Past(second) == 0) return true;
  // The ticks in between are not delivered: a multiple among them is collected late.
  return on_multiples_ && Multiple(second) > Multiple(last_);
}

void Schedule::After(int64_t second) {
  last_ = second;
  const int64_t past = Past(second);
  // No pace is asked for while the first collection is outstanding, so each tick can retry it. A
  // first success at 1700000000 is 5 past a multiple of 15: 9 ticks are skipped and the next
  // arrives at 1700000010.
  if (first_ || !pace_ || period_ == 1 || (past == 0 && on_multiples_)) return;
  // The next multiple is period - past ticks away: period - past - 1 skipped.
  pace_(period_, past);
  on_multiples_ = true;
}

int64_t Period(int64_t update_variables) {
  if (update_variables == 0) {
    log::Warnln("update-variables 0 is not a period; collecting every 1 second");
    return 1;
  }
  return update_variables < 0 ? -update_variables : update_variables;
}

void getVariables(const runtime::Chan<Variables>& out, const runtime::Chan<runtime::Time>& ticks,
                  Sources sources, const Settings& settings) {
  common::CurrentError errors("error fetching variables: ", std::chrono::minutes(5), true,
                              runtime::RequireClock(settings.clock, "variables::Settings"));
  // Required before the loop, as is the resolver, so a missing one shows at the start and not at
  // the first collection that needs it.
  docpulse::ClusterNameIDCache& clusters =
      *runtime::Require(settings.clusters, "variables::Settings", "clusters");
  (void)Resolver(sources);
  Variables reported;  // the replica set's variables as last reported
  Schedule schedule(settings.period, settings.pace);
  // False once the task is to end.
  auto collect = [&]() -> bool {
    auto got = doGetVariables(sources, settings.enable_replset);
    if (!got.ok()) {
      errors.Update(got.error());  // still the first collection: tried again at the next tick
      return true;
    }
    // Marked before the replica set's report, whose failure therefore does not make the next tick
    // collect again; the report waits for the next due tick.
    schedule.Collected();
    if (!out.Send(std::move(got->host))) return false;
    const std::string set = got->repl ? got->repl->at("repl_set_name") : std::string();
    auto id = clusters.GetID(set);
    // Returning here leaves `reported` untouched. While the cluster id is unknown nothing is lost:
    // the first collection after it is learnt still sees the complete difference.
    if (!id || !got->repl || got->repl->empty() || settings.api == nullptr) return true;
    Variables diff = Difference(*got->repl, reported);
    if (diff.empty()) return true;
    auto r = settings.api->Hosts.ReportVariables(*id, diff);
    if (!r.ok()) {
      log::Warnf("error setting replset vars: {}", r.error().message());
      return true;
    }
    log::Printf("Sending {} variables for replica set {} (ID {})", diff.size(), set, *id);
    // Recorded only after the cloud accepted the report, so refused values differ again at the
    // next collection and are sent once more.
    for (auto& [name, value] : diff) reported[name] = std::move(value);
    return true;
  };
  while (auto tick = ticks.Recv()) {
    const int64_t s =
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    // A closed output queue ends the task at once. After runs for ticks that were not due as well,
    // since it must know the last second seen.
    if (schedule.Due(s) && !collect()) return;
    schedule.After(s);
  }
}

}  // namespace qx::variables
