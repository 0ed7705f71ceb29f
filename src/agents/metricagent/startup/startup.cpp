/*
 * Takes the agent from raw options to a running state and starts its long-lived tasks. ConfigInit
 * does the set-up in a fixed order on the calling task, since later steps use what earlier ones
 * stored. Results go into one Globals object, read through small accessors; the ticker and the
 * whitelist have locks. StartTask runs a Task row on the caller, on a task of its own or on the
 * worker; in the last two cases check-in and subscription are taken before the run and given up
 * after it.
 */
#include "agents/metricagent/startup/startup.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <utility>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
#include "agents/common/exit/exit.h"
#include "agents/common/paths/paths.h"
#include "agents/dbagent/options/options.h"
#include "agents/features/features.h"
#include "agents/metricagent/options/options.h"
#include "agents/options/options.h"
#include "agents/prof/prof.h"
#include "agents/queryagent/pattern/pattern.h"
#include "agents/sys/locking/locking.h"
#include "agents/sys/ps/ps.h"
#include "agents/tags/tags.h"
#include "api-client/apiclient.h"
#include "config/config.h"
#include "core/digest/limits.h"
#include "core/digest/settings.h"
#include "core/gofmt/gofmt.h"
#include "core/randsource/randsource.h"
#include "core/runtime/scope_exit.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "security-gateway/client/sgclient.h"
#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qx::metricagent {
namespace {

constexpr const char* kHostType = "mongo";
// Upper bound for both sample lengths, and also the value that an out-of-range setting falls back
// to.
constexpr int kMaxSampleLength = 63488;
constexpr int kMaxDigestLength = 65000;

// Written on the main task during start-up, read by tasks started afterwards.
struct Globals {
  agentsignals::Cleanup cleanup;
  std::shared_ptr<apiclient::Client> api;
  // These defaults hold for tasks started before ConfigInit stores the configured values.
  robustly::RunOptions runner{.RateLimit = 1.0, .Timeout = std::chrono::seconds(5)};
  // Made by the main task once the signal handler runs, whose cleanup may read it meanwhile.
  runtime::Mutex ticker_mu;
  std::shared_ptr<polytick::Ticker> main_ticker QX_GUARDED_BY(ticker_mu);
  std::shared_ptr<tags::Syncer> tag_syncer;
  std::shared_ptr<sgclient::Client> gateway;
  std::shared_ptr<features::Feature> db_connection;
  std::shared_ptr<features::Feature> query_samples;
  bool comment_only = false;
  // Null when comment_only is off and also when the option is "*", so comment_only has to be read
  // to tell the two apart.
  std::unique_ptr<re2::RE2> comment_pattern;
  std::shared_ptr<const pattern::PatternFilter> pattern_filter;
  std::set<std::string> tag_deny, tag_allow;
  runtime::Mutex whitelist_mu;
  std::set<uint64_t> whitelist QX_GUARDED_BY(whitelist_mu);
};

// Made on first use and not freed, so the references and raw pointers that the accessors hand out
// stay valid during shutdown.
Globals& G() {
  static Globals* g = new Globals();  // read by tasks that may outlive main
  return *g;
}

// Names both the lock and the log: program "agent" with host 42 gives "agent_42", so agents with
// different host ids do not share either.
std::string HostFileName(const std::string& program, uint64_t host) {
  return program + "_" + std::to_string(host);
}

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty string matches at every position and the loop
// would not end.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// Standard error only: this runs before the log may be a file, and a second instance must not
// write into the running one's log.
[[noreturn]] void ExitLocked(const std::string& detail) {
  std::string msg = "another instance appears to be running\n";
  if (!detail.empty()) msg += detail + "\n";
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
  ::_exit(common::kExitLocked);
}

void TakeInstanceLock(const std::string& program, uint64_t host) {
  if (options::IsSupervisorChild()) return;
  runtime::Status st = locking::LockProcess(Opts().lock_dir, HostFileName(program, host));
  if (st.ok()) return;
  // The plain cannot-lock message adds nothing to the fixed first line, so it is passed as empty;
  // other errors are printed below that line.
  ExitLocked(st.error().message() == locking::kCannotLock ? "" : st.error().message());
}

void UseLogOutput(const std::string& program, uint64_t host) {
  const Options& o = Opts();
  if (o.log_type == "file") {
    logfile::Options lo{.MaxSize = o.log_max_size * kBytesPerLogMB,  // bounded by the option
                        .MaxBackups = static_cast<int>(o.log_max_backups),
                        .CaptureStderr = true,
                        .CaptureStdout = true};
    const std::string name =
        (std::filesystem::path(o.log_dir) / (HostFileName(program, host) + ".log")).string();
    runtime::Status st = log::UseLogfile(name, &lo, ProgramClock());
    if (!st.ok()) log::Fatalln(st.error().message());
  } else if (o.log_type == "syslog") {
    log::Fatalln("syslog unsupported");
  } else if (o.log_type != "stderr") {
    log::Fatalln("illegal value for --log-type:" + o.log_type);
  }
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // every non-ASCII byte would count as a control byte.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// A failed fetch ends the process with its own exit code, unlike ReportConfig, whose failure is
// just a warning.
void FetchConfig(const std::string& program, uint64_t host) {
  auto r = G().api->Agents.GetConfig(host, program);
  if (!r.ok()) {
    common::Fatalln(common::kExitNoConfig, "failed to get config from the API:", r.error());
  }
  // Saved before the merge, because the fetched set may hold this option and overwrite it.
  const bool dyn = Opts().dyn_sample_text;
  config::Global().SetMultipleWithSource(config::kSourceAPI, r.value());
  MutableOpts().dyn_sample_text = dyn;  // never taken from the cloud
}

// Brings both lengths into 1 to kMaxSampleLength and keeps the important one at least as large as
// the normal one. For example, 0 and 100000 both become 63488, and a pair of 4096 and 1024 becomes
// 4096 and 4096.
void BoundSampleLengths() {
  auto& d = dbagent::MutableOpts();
  auto bound = [](int64_t& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  bound(d.max_sample_length);
  bound(d.max_important_sample_length);
  if (d.max_important_sample_length < d.max_sample_length) {
    d.max_important_sample_length = d.max_sample_length;
  }
}

void ReportConfig(const std::string& program, uint64_t host) {
  apiclient::ConfigData data;
  // Sensitive values are replaced before they enter the payload, so the report shows that they are
  // set and from which source, but not their content.
  for (const auto& [name, opt] : config::Global().CurrentConfig()) {
    data.Elems[name] = apiclient::ConfigElem{opt.Sensitive ? std::string("<sensitive>") : opt.Value,
                                             opt.Source, opt.Sensitive};
  }
  auto r = G().api->Agents.ReportConfig(host, program, data);
  if (!r.ok()) log::Warnf("can't report config to API: {}", r.error().message());
}

void StartProfiling(const std::string& program, uint64_t host) {
  const std::string option = Opts().profiling;
  auto api = G().api;
  // The task outlives this function, so it captures copies. The inner callback may use references,
  // since they point into the task's own closure while Profile runs.
  Tasks().Go("profiling", [option, api, program, host] {
    runtime::Error err = prof::Profile(
        [&](const std::string& kind, const std::string& bytes) -> runtime::Status {
          auto r = api->Agents.SendProfile(host, program, kind, bytes);
          if (!r.ok()) return r.error();
          return {};
        },
        option, ProgramClock());
    log::Println(err.message());
  });
}

// Reads ids separated by a comma and one space: "17, ff" gives 17 and 255. A piece that does not
// parse ends the reading, with a warning, and the ids inserted before it stay.
void FillSampleTextWhitelist() {
  const std::string& text = Opts().sample_text_whitelist;
  if (text.empty()) return;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(", ", from);
    std::string_view piece = std::string_view(text).substr(
        from, at == std::string::npos ? std::string::npos : at - from);
    // Without the space, "17,18" is one piece and fails to parse.
    auto id = parseQueryID(piece);
    if (!id.ok()) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error());
      return;
    }
    {
      runtime::MutexLock l(G().whitelist_mu);
      G().whitelist.insert(*id);
    }
    if (at == std::string::npos) return;
    from = at + 2;
  }
}

// Rewrites the option to the parser's own form. Text that the parser does not accept as a binding
// is left as given, while a binding with a namespace ends the process.
void NormaliseBinding() {
  std::string& binding = MutableOpts().binding;
  if (binding.empty()) return;
  auto b = ps::ParseBindings(binding, false);
  if (!b) return;
  if (!b->GetNamespace().empty()) log::Fatalln("invalid binding namespace", binding);
  binding = b->GetBinds();
}

void DigesterSettings() {
  const Options& o = Opts();
  const auto& d = dbagent::Opts();
  // The bounded length goes back into the options as well as to the digester, so later readers of
  // the option see the same limit. For example, 0 or 70000 becomes 65000.
  int64_t max_digest = o.max_digest_length;
  if (max_digest < 1 || max_digest > kMaxDigestLength) max_digest = kMaxDigestLength;
  MutableOpts().max_digest_length = max_digest;
  digest::SetMaxDigestLength(static_cast<int>(max_digest));

  digest::SetStopwords(d.digest_stopwords.Items());
  digest::SetDenylistedTags(d.tag_denylist.Items());
  digest::SetAllowlistedTags(d.tag_allowlist.Items());
  G().tag_deny =
      std::set<std::string>(d.tag_denylist.Items().begin(), d.tag_denylist.Items().end());
  G().tag_allow =
      std::set<std::string>(d.tag_allowlist.Items().begin(), d.tag_allowlist.Items().end());
  auto& dm = dbagent::MutableOpts();
  // Denying one of these three tags also turns off its metrics. The flags are just ever set to
  // true here, so metrics disabled by their own option stay disabled.
  if (G().tag_deny.count("db")) {
    log::Println("Disabling 'db' query tag metrics");
    dm.disable_db_metrics = true;
  }
  if (G().tag_deny.count("user")) {
    log::Println("Disabling 'user' query tag metrics");
    dm.disable_user_metrics = true;
  }
  if (G().tag_deny.count("origin")) {
    log::Println("Disabling 'origin' query tags metrics");
    dm.disable_caller_metrics = true;
  }

  // The empty verb list stands for the general pattern, which is set even when empty; the per-verb
  // patterns below are skipped when empty.
  if (auto st = digest::SetColumnStripRegexp(o.strip_columns_regexp, {}); !st.ok()) {
    log::Fatalf("Invalid strip-columns-regexp regexp {} : {}", gofmt::Quote(o.strip_columns_regexp),
                st.error().message());
  }
  // The rows hold references into the options, which is enough because the table is used within
  // this function. `option` is there for the error message.
  struct PerVerb {
    const std::string& pattern;
    const char* verb;
    const char* option;
  } per_verb[] = {{o.strip_columns_regexp_insert, "insert", "strip-columns-regexp-insert"},
                  {o.strip_columns_regexp_select, "select", "strip-columns-regexp-select"},
                  {o.strip_columns_regexp_update, "update", "strip-columns-regexp-update"}};
  for (const auto& v : per_verb) {
    if (v.pattern.empty()) continue;
    if (auto st = digest::SetColumnStripRegexp(v.pattern, {v.verb}); !st.ok()) {
      log::Fatalf("Invalid {} regexp {} : {}", v.option, gofmt::Quote(v.pattern),
                  st.error().message());
    }
  }
  if (!o.digest_protect_regexp.empty()) {
    if (auto st = digest::SetPreserveLiteralRegexp(o.digest_protect_regexp); !st.ok()) {
      log::Fatalf("Invalid digest-protect-regexp regexp {} : {}",
                  gofmt::Quote(o.digest_protect_regexp), st.error().message());
    }
  }
}

// Both patterns are compiled once at start-up, so a bad one ends the process here instead of
// failing while queries are handled.
void PatternFilter() {
  auto f = pattern::New(Opts().query_whitelist_pattern, Opts().query_blacklist_pattern);
  if (!f.ok()) log::Fatalln(f.error().message());
  G().pattern_filter = *f;
}

// Three outcomes: an empty option leaves the mode off, "*" turns it on without a pattern, and
// other text turns it on with a compiled pattern.
void CommentOnlySamples() {
  const std::string& p = Opts().query_comment_pattern;
  G().comment_only = !p.empty();
  if (p.empty() || p == "*") return;
  re2::RE2::Options ro;
  // RE2 would otherwise log a bad pattern itself; the error is reported once, by the Fatalf below.
  ro.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(p, ro);
  if (!re->ok())
    log::Fatalf("Invalid query-comment-pattern regexp {} : {}", gofmt::Quote(p), re->error());
  G().comment_pattern = std::move(re);
}

// The first matching case wins, so a gateway client is made just when neither sampling nor sample
// text is disabled. InitFeatures later reads whether that client exists.
void SamplingState() {
  const Options& o = Opts();
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println(
        "Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at",
                 config::RedactURI(o.security_gateway));
    sgclient::SetBaseURI(o.security_gateway);
    G().gateway = sgclient::NewClient("");
  }
}

void StartTicker(uint64_t host) {
  auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), ProgramClock());
  {
    // The signals task is already running at this point, so the pointer is published under the
    // lock that MainTicker takes.
    runtime::MutexLock l(G().ticker_mu);
    G().main_ticker = ticker;
  }
  auto sub = ticker->Subscribe("TagSyncer");
  // The sync mode has been checked in ConfigInit before this call, so the syncer gets "merge" or
  // "mirror".
  G().tag_syncer = tags::NewSyncer(host, sub, G().api, Opts().tags_sync_mode);
  const auto& host_tags = Opts().host_tags.Items();
  if (host_tags.empty()) return;
  apiclient::TagsPayload payload;
  std::vector<std::string> shown;
  for (const auto& t : host_tags) {
    payload.Additions.push_back(apiclient::Tag{t, ""});
    shown.push_back("{" + t + " }");
  }
  log::Println("Host tagged as:", gofmt::JoinList(shown));
  // Host tags come from an option and do not change while the agent runs: the source sends one
  // payload and is closed.
  auto q = G().tag_syncer->AddSource("HostTags");
  q.Send(payload);
  q.Close();
}

}  // namespace

// Stored without a lock. The signals task reads it as soon as it runs, so a call after ConfigInit
// has started that task would be a data race.
void SetCleanup(agentsignals::Cleanup cleanup) { G().cleanup = std::move(cleanup); }

// Runs once, on the main task. Steps that end the process on bad input come before the ticker
// starts, and options are checked after the cloud fetch where fetched values may have changed
// them.
void ConfigInit() {
  randsource::Seed(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ProgramClock().Now().time_since_epoch())
          .count()));
  // A log file at the file-size limit fails its writes, as a full disk does, instead of the
  // signal ending the process without its last lines and its shutdown event.
  ::signal(SIGXFSZ, SIG_IGN);
  config::Config& registry = config::Global();
  // The name goes into the lock, the log file and the API calls, so an unnamed program is stopped
  // before anything is registered.
  if (registry.Name.empty()) runtime::Panic("Config not set");
  RegisterOptions(registry);
  dbagent::ConfigInit(registry);

  const std::string program = registry.Name;
  const std::string version = registry.Version;
  const uint64_t host = dbagent::Opts().host_id;
  Options& o = MutableOpts();
  if (o.api_token.empty()) common::Fatalln(common::kExitNoAPIToken, "api-token flag required.");
  // The token goes into a header line of every request: a CR or LF would start lines of its own.
  if (HasControlByte(o.api_token)) {
    common::Fatalln(common::kExitNoAPIToken, "api-token holds a control character; refused.");
  }

  apiclient::SetBaseURI(o.api_uri);
  G().api = apiclient::NewClient(o.api_token);
  const xnet::Settings net{o.proxy_uri, o.override_os_certs, o.skip_certs};
  // Proxy and certificate settings must be in force before FetchConfig sends its request.
  if (auto st = xnet::NetSetup(net); !st.ok()) {
    common::Fatalln(common::kExitBadProxy, "bad proxy:", st.error());
  }
  if (o.fetch_config) FetchConfig(program, host);
  // Done after the fetch, so that lengths set by the cloud are bounded too.
  BoundSampleLengths();
  G().api->SetReadOnly(dbagent::Opts().dry_run);
  action::SetAPIClient(G().api);
  action::SetHostID(host);

  // The lock comes before the log file, so that a second instance reports on its own
  // terminal and never writes into the running instance's log.
  TakeInstanceLock(program, host);
  UseLogOutput(program, host);
  // The level is read after the fetch and applied once the output is chosen.
  log::SetLevel(static_cast<int>(dbagent::Opts().log_level));
  G().api->SetLog(apiclient::LevelledLogger());
  xnet::WarnInsecureSettings(net, config::RedactURI(o.api_uri),
                             config::RedactURI(o.security_gateway));

  // Checked here, with the log ready, because the value may also come from the fetched
  // configuration.
  if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: {}", gofmt::Quote(o.tags_sync_mode));
  }
  // The URIs pass through RedactURI, since a URI can carry credentials that must not reach the
  // log.
  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", program,
              version, host, o.binding, gofmt::V(o.aggr_uri.Items()), config::RedactURI(o.api_uri));
  if (o.dyn_sample_text) {
    o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  // ConfigInit returns while the signals task is still running, so the task gets copies of these
  // locals, and its shared pointer keeps the client alive.
  auto api = G().api;
  signals::CatchStandardSignals();  // a signal before the task runs waits for it
  Tasks().Go("signals", [api, host, program, version] {
    agentsignals::HandleStandardSignals(
        [api, host](const std::string& message) {
          // Requests still waiting on a peer would hold their tasks past the shutdown bound.
          xnet::CancelInFlight();
          checkin::SendShutdownEvent(*api, host, message, ProgramClock());
        },
        program, version, G().cleanup, ProgramClock());
  });
  if (o.fetch_config) ReportConfig(program, host);
  if (!o.profiling.empty()) StartProfiling(program, host);

  // Setup hands over the client and the program's identity; Send and the later Update calls do not
  // take them as arguments, so it has to come first.
  checkin::Setup(program, version, registry.BuildVersion, G().api, ProgramClock());
  checkin::Send(host, ProgramClock());
  checkin::SendStartupEvent(*G().api, host, program, version, ProgramClock());

  // Edits the stored option in place, so the aggregator sender, which reads it when its task runs,
  // gets finished paths. With run_dir "/run/qx", a part "{RUNDIR}" becomes "/run/qx".
  for (auto& uri : o.aggr_uri.MutableItems())
    uri = common::ReplacePathPart(uri, "{RUNDIR}", o.run_dir);
  // Replaces the built-in defaults as a whole. Supervised copies these options when a task starts,
  // so tasks started after this line run with the configured values.
  G().runner = robustly::RunOptions{.RateLimit = o.robust_rate,
                                    .Timeout = o.robust_timeout,
                                    .RetryDelay = runtime::Duration(0),
                                    .PrintStack = true,
                                    .Logger = [](const std::string& line) { log::Warnln(line); }};
  FillSampleTextWhitelist();
  NormaliseBinding();
  // Uses the tag lists and limits as they stand after the fetch, and sets the tag sets returned by
  // TagDenySet and TagAllowSet.
  DigesterSettings();
  CommentOnlySamples();
  PatternFilter();
  SamplingState();
  // "%h" becomes the host id and "%t" the host type: "/etc/%t_%h.cnf" for host 42 becomes
  // "/etc/mongo_42.cnf".
  if (!o.credentials_file.empty()) {
    ReplaceAll(o.credentials_file, "%h", std::to_string(host));
    ReplaceAll(o.credentials_file, "%t", kHostType);
  }
  // MainTicker returns null until this step, so a row that subscribes to the main ticker can be
  // started just after it.
  StartTicker(host);
}

runtime::TaskGroup& Tasks() {
  static runtime::TaskGroup* g = new runtime::TaskGroup();  // its tasks run until the exit
  return *g;
}

namespace {

// Works on its own copy of the options, which lives until Run returns.
void Supervised(const std::function<void()>& body) {
  robustly::RunOptions opts = RunnerOptions();
  robustly::Run(body, &opts, ProgramClock());
}

// One run of a row: check-in, subscription, body; given up in the reverse order on every way
// out.
void RunRow(const Task& row) {
  // Locals are destroyed in reverse order, and the clean-up relies on it: the subscription is
  // withdrawn first, then the check-in state exits, then "Exited" is stored, also when row.run
  // throws.
  TaskEnv env;
  std::string exited;  // the name "Exited" is stored under
  const runtime::ScopeExit store_exited([&exited] {
    if (!exited.empty()) checkin::Update(exited, checkin::kExited, "", ProgramClock());
  });
  switch (row.checkin.kind) {
    case CheckIn::Kind::kNone:
      break;
    case CheckIn::Kind::kUpdate:
      checkin::Update(row.checkin.name, checkin::kStarted, "", ProgramClock());
      // Set after the "Started" update, so a run that did not get that far does not store
      // "Exited".
      exited = row.checkin.name;
      break;
    case CheckIn::Kind::kState:
      env.state = checkin::StartWithTimeout(row.checkin.name, runtime::Duration(0), ProgramClock());
      break;
  }
  checkin::ExitOnScopeEnd exit_state(env.state);
  std::shared_ptr<polytick::Subscriber> sub;
  const runtime::ScopeExit withdraw([&sub] {
    if (sub) sub->Unsubscribe();
  });
  if (row.subscription.kind != Subscription::Kind::kNone) {
    // The row's own ticker wins; the main ticker is the fallback. Having neither is a programming
    // error and panics, as the row would otherwise wait for ticks that do not come.
    std::shared_ptr<polytick::Ticker> ticker =
        row.subscription.ticker ? row.subscription.ticker : MainTicker();
    if (!ticker) runtime::Panic("no ticker for the subscription " + row.subscription.name);
    sub = row.subscription.kind == Subscription::Kind::kDry
              ? ticker->DrySubscribe(row.subscription.name)
              : ticker->Subscribe(row.subscription.name);
    env.ticks = sub->C();
    env.sub = sub;
  }
  row.run(env);
}

// A failure of a run on the worker, handled as on a task of the row's start.
void OnWorkerFailure(const Task& row, std::exception_ptr failure) {
  if (row.start == Start::kRunner) {
    // Rethrows the failure inside the supervised runner, so that it is handled there like one
    // thrown by a task. The exchange empties the pointer, so if the runner calls the body again it
    // returns normally and the runner finishes.
    Supervised([&] {
      if (auto f = std::exchange(failure, nullptr)) std::rethrow_exception(f);
    });
    return;
  }
  std::string stack, what;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    what = runtime::DescribeCurrentException(&stack);
  }
  runtime::ReportTaskFailure(row.name, what, stack);
}

// One run of a row on the worker: check-in and subscription as in RunRow, given up in the
// reverse order when the work ends.
void RunRowOnWorker(std::shared_ptr<const Task> row, runtime::Chan<runtime::Unit> done) {
  // Scope guards as in RunRow would fire when row->run returns, which can be before the work on
  // the worker is over. The clean-up therefore sits in env.end, to be called once per run, with a
  // null failure for a normal end.
  TaskEnv env;
  switch (row->checkin.kind) {
    case CheckIn::Kind::kNone:
      break;
    case CheckIn::Kind::kUpdate:
      checkin::Update(row->checkin.name, checkin::kStarted, "", ProgramClock());
      break;
    case CheckIn::Kind::kState:
      env.state =
          checkin::StartWithTimeout(row->checkin.name, runtime::Duration(0), ProgramClock());
      break;
  }
  if (row->subscription.kind != Subscription::Kind::kNone) {
    std::shared_ptr<polytick::Ticker> ticker =
        row->subscription.ticker ? row->subscription.ticker : MainTicker();
    if (!ticker) runtime::Panic("no ticker for the subscription " + row->subscription.name);
    env.sub = row->subscription.kind == Subscription::Kind::kDry
                  ? ticker->DrySubscribe(row->subscription.name)
                  : ticker->Subscribe(row->subscription.name);
    env.ticks = env.sub->C();
  }
  // Captures the row, the channel, the subscriber and the state by value, since `env` is gone when
  // the work ends. It does not capture `env` itself.
  env.end = [row, done, sub = env.sub, state = env.state](std::exception_ptr failure) {
    if (sub) sub->Unsubscribe();
    if (state) {
      // The error is recorded before the exit, so the failure is noted while the state is still
      // open.
      if (failure) state->Error("");
      state->Exit();
    }
    if (row->checkin.kind == CheckIn::Kind::kUpdate) {
      checkin::Update(row->checkin.name, checkin::kExited, "", ProgramClock());
    }
    // Closing the channel tells the task group that the task is over, which happens after a normal
    // end or during shutdown.
    if (!failure) {
      done.Close();
      return;
    }
    OnWorkerFailure(*row, failure);
    // Tested after the failure has been reported: once shutdown has begun, the task is ended
    // instead of being started again.
    if (Tasks().ShuttingDown()) {
      done.Close();
      return;
    }
    // The next run gets a new TaskEnv, check-in and subscription but the same channel, so the
    // group sees one task across restarts.
    RunRowOnWorker(row, done);
  };
  row->run(env);
}

}  // namespace

bool StartTask(Task row) {
  // Returns false when the task group no longer takes tasks. A row marked for the worker cannot
  // also ask to run on its caller, hence the panic.
  if (row.on_worker) {
    if (row.start == Start::kOwn) runtime::Panic("task " + row.name + ": kOwn runs no work");
    // Enter registers the task without giving it a thread of its own; an invalid channel means
    // that it was refused.
    runtime::Chan<runtime::Unit> done = Tasks().Enter(row.name);
    if (!done.valid()) return false;
    RunRowOnWorker(std::make_shared<const Task>(std::move(row)), done);
    return true;
  }
  // Runs at once on the calling task and returns after the body. The TaskEnv is empty: the row's
  // check-in and subscription are not used for this kind.
  if (row.start == Start::kOwn) {
    if (Tasks().ShuttingDown()) return false;
    TaskEnv env;
    row.run(env);
    return true;
  }
  // Held by shared pointer because a supervised task may call the body several times, and each run
  // needs the whole row after this function has returned.
  auto shared = std::make_shared<const Task>(std::move(row));
  runtime::TaskGroup::Runner runner;
  if (shared->start == Start::kRunner) runner = Supervised;
  return Tasks().Go(
      shared->name, [shared] { RunRow(*shared); }, std::move(runner));
}

// For tasks without a row: they get supervision but no check-in or subscription, and must take
// care of these themselves.
void GoRobust(std::string name, std::function<void()> task) {
  Tasks().Go(name, std::move(task), Supervised);
}

// Must follow ConfigInit, since it reads the API client and the gateway client stored there.
// Without a ticker the features are registered but not published.
void InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker) {
  const Options& o = Opts();
  G().db_connection = features::Register("DB Connection", "DB Connection", ProgramClock());
  G().db_connection->SetState(features::ServiceState::kInitializing);
  auto samples = features::Register("Query Samples", "Query samples", ProgramClock());
  G().query_samples = samples;
  samples->SetState(o.disable_sampling ? features::ServiceState::kDisabled
                                       : features::ServiceState::kInitializing);
  // Disabled sampling outranks disabled text: with both options on, the attribute is "disabled",
  // not "metadata".
  samples->SetAttribute("default", o.disable_sampling        ? "disabled"
                                   : o.disable_sampling_text ? "metadata"
                                                             : "enabled");
  samples->SetAttribute("dyn", "forbidden");
  samples->SetAttribute("sdv", G().gateway ? "on" : "off");
  if (!ticker) return;
  const std::string program = config::Global().Name;
  const uint64_t host = dbagent::Opts().host_id;
  // Made once and captured by the row, so restarted publisher runs share it.
  auto client = features::AgentsClient(G().api);
  // Subscribed on each run, so that a publisher restarted after a failure gets ticks again.
  StartTask({"FeatureSendLoop", Start::kRunner, CheckIn::None(),
             Subscription::Ticks("FeatureSendLoop", ticker), [program, host, client](TaskEnv& env) {
               features::SendLoop(program, host, client, env.ticks, ProgramClock(),
                                  polytick::PaceOf(env.sub));
             }});
}

// Null until InitFeatures has run, as is the next one.
std::shared_ptr<features::Feature> DBConnectionFeature() { return G().db_connection; }
std::shared_ptr<features::Feature> QuerySamplesFeature() { return G().query_samples; }

// Only builds the row; nothing runs until it is passed to StartTask. The options are read inside
// the body, so each restart uses their current values. The channel has room for one value, so the
// sender can leave its completion value although nobody receives it.
Task SendToAggregator(const std::string& agent_name, runtime::Chan<telemetry::Sample> samples) {
  return {"aggregator", Start::kRunner, CheckIn::None(), Subscription::None(),
          [agent_name, samples](TaskEnv&) {
            // The sender's own completion value is not needed: the group's completion of
            // this task comes at the same point, when a run ends without a failure.
            runtime::Chan<runtime::Unit> done(1);
            commonaggregator::SendToAggregator(Opts().aggr_uri.Items(), Opts().aggr_bin_proto,
                                               agent_name, samples, done, ProgramClock());
          }};
}

std::string ObjectNameToMetricComponent(std::string_view name) {
  // The cast is required: isspace has undefined behaviour for a negative char other than EOF,
  // which a non-ASCII byte can be.
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  std::string s = telemetry::ScrubMetricNameComponent(name);
  // Digits are replaced after the reduction, so the marks that stand in for them are not
  // themselves reduced.
  if (dbagent::Opts().digest_metrics) s = telemetry::DigestNumbers(s);
  return s.empty() ? "_" : s;
}

// The length decides how digits are read: "10" gives 10, but "0000000000000010" has 16 characters
// and gives 16. "ff" fails as decimal and gives 255. "0" is tried both ways and gives 0.
runtime::Result<uint64_t> parseQueryID(std::string_view text) {
  auto parse = [&](int base) -> std::optional<uint64_t> {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // The whole text must be consumed, so "12 " or "0x1f" is refused instead of giving the number
    // at its front. A value above 64 bits fails through `ec`.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
  };
  if (text.size() != 16) {
    auto dec = parse(10);
    if (dec && *dec != 0) return *dec;
  }
  auto hex = parse(16);
  if (hex) return *hex;
  return runtime::Error("strconv.ParseUint: parsing " + gofmt::Quote(text) + ": invalid syntax");
}

runtime::Clock& ProgramClock() { return runtime::RealClock(); }

std::shared_ptr<apiclient::Client> APIClient() { return G().api; }
robustly::RunOptions RunnerOptions() { return G().runner; }
// Copies the pointer under the lock, so the caller keeps the ticker alive and does not race with
// StartTicker.
std::shared_ptr<polytick::Ticker> MainTicker() {
  runtime::MutexLock l(G().ticker_mu);
  return G().main_ticker;
}
std::shared_ptr<tags::Syncer> TagSyncer() { return G().tag_syncer; }
std::shared_ptr<sgclient::Client> GatewayClient() { return G().gateway; }
bool CommentOnly() { return G().comment_only; }
// Null means that there is no pattern to match, either because the mode is off or because the
// option is "*". The pointer belongs to the globals and must not be deleted.
const re2::RE2* CommentPattern() { return G().comment_pattern.get(); }
std::shared_ptr<const pattern::PatternFilter> QueryPatternFilter() { return G().pattern_filter; }
// False for every id when the whitelist is empty. The lock allows calls from several tasks.
bool SampleTextAllowed(uint64_t query_id) {
  runtime::MutexLock l(G().whitelist_mu);
  return G().whitelist.count(query_id) != 0;
}
const std::set<std::string>& TagDenySet() { return G().tag_deny; }
const std::set<std::string>& TagAllowSet() { return G().tag_allow; }
// ConfigInit seeds the source from the clock, so these numbers suit sampling decisions but not
// secrets.
double RandomUniform() { return randsource::Float64(); }

}  // namespace qx::metricagent
