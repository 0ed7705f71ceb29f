/*
 * Exchanges faults with other agents through files in one directory, in two halves that run on the
 * same worker. The recording half takes events from a queue and writes each recent one to its own
 * file; the scanning half lists the directory at every tick and offers newly seen files to the
 * received queue. FaultsSeen maps a file name to the tick that first saw it, which keeps a file
 * from being offered twice and dates its removal. The halves stop together: the end of one ends
 * the ticks of the other.
 */
#include "agents/afd/tracker/tracker.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "agents/afd/tracker/files.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/mutex.h"
#include "core/runtime/readfile.h"
#include "core/runtime/task.h"
#include "core/runtime/taskgroup.h"
#include "core/tickwork/tickwork.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qx::tracker {

namespace {

constexpr std::string_view kSuffix = ".fault";

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length is compared first, because the subtraction would wrap around for a shorter name.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A name format with one "%s", filled as Sprintf would.
std::string Fill(const std::string& format, const std::string& value) {
  // Only the first "%s" is replaced: "a-%s.fault" with "7" gives "a-7.fault". A format without one
  // gets the value appended in the form Go uses for a surplus argument.
  const size_t at = format.find("%s");
  if (at == std::string::npos) return format + "%!(EXTRA string=" + value + ")";
  return format.substr(0, at) + value + format.substr(at + 2);
}

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

std::string Tracker::FaultFilePath(const std::string& uuid) const {
  return Join(NotifyDir, Fill(FaultFileName, uuid));
}

namespace {

// What escaped a loop's ticks goes through the supervised runner, which logs it with its stack;
// the loop has ended by then, so the runner's second run returns at once.
void Supervise(std::exception_ptr failure, runtime::Clock& clock) {
  robustly::Run(
      [&] {
        // Emptied before the throw, so a second call of this lambda throws nothing; a null failure
        // does nothing at all.
        if (auto f = std::exchange(failure, nullptr)) std::rethrow_exception(f);
      },
      nullptr, clock);
}

}  // namespace

void Tracker::Start(std::shared_ptr<polytick::Subscriber> first,
                    std::shared_ptr<polytick::Subscriber> second,
                    runtime::Chan<Event> faults_to_send, runtime::Chan<Event> faults_received,
                    runtime::Clock& clock, runtime::WorkQueue& worker) {
  subs = second;
  auto writer = checkin::StartWithTimeout("tracker.recordFaults", runtime::Duration(0), clock);
  // The failure is logged first, then the other half's ticks are ended, and only after that does
  // this half give up its own subscription and check-in handle.
  RecordFaultsOnWorker(first, faults_to_send, writer, worker,
                       [first, second, writer, &clock](std::exception_ptr failure) {
                         Supervise(failure, clock);
                         second->Nuke();
                         first->Unsubscribe();
                         writer->Exit();
                       });
  auto handle = checkin::StartWithTimeout("tracker.detectFaults", runtime::Duration(0), clock);
  // The callback holds a shared pointer to the tracker, which keeps it alive while the loop runs;
  // the tracker must therefore already be owned by a shared_ptr when Start is called.
  tickwork::StartOnWorker(
      second,
      [self = shared_from_this(), faults_received, handle](runtime::Time t) {
        self->scan(t, faults_received, *handle);
      },
      [first, second, handle, &clock](std::exception_ptr failure) {
        Supervise(failure, clock);
        first->Nuke();
        second->Unsubscribe();
        handle->Exit();
      },
      worker);
}

void Tracker::RecordFaultsOnWorker(std::shared_ptr<polytick::Subscriber> ticks,
                                   runtime::Chan<Event> faults,
                                   std::shared_ptr<checkin::State> handle,
                                   runtime::WorkQueue& worker,
                                   std::function<void(std::exception_ptr)> on_end) {
  // Written and read on the worker only.
  auto now = std::make_shared<std::optional<runtime::Time>>();
  // Events are taken as they arrive, between ticks, and judged by the time of the last tick. Until
  // the first tick that time is empty.
  const uint64_t watch = worker.Watch<Event>(
      faults, [self = shared_from_this(), now](Event e) { self->RecordFault(e, *now); },
      [ticks] { ticks->Nuke(); });  // no more ticks once the faults have ended
  tickwork::StartOnWorker(
      ticks,
      [now, handle](runtime::Time t) {
        *now = t;
        handle->Ok();
      },
      [watch, &worker, on_end = std::move(on_end)](std::exception_ptr failure) {
        // Removed before `on_end`, so that events are no longer watched once the caller starts to
        // close things down.
        worker.Unwatch(watch);
        on_end(failure);
      },
      worker);
}

void Tracker::RecordFault(const Event& e, const std::optional<runtime::Time>& now) {
  const runtime::Time start{std::chrono::seconds(e.Start)};
  // Without a tick yet, no fault counts as too old. The limit itself is still recent: if Interlude
  // were 60 s, a fault started at 1000 would be written at 1060 and ignored at 1061.
  if (now && start + Interlude < *now) {
    log::Debugf("fault is too old, ignoring: {}", GoSyntax(e));
    return;
  }
  log::Debugf("fault is recent ({} now:{}): {}", TimeText(start), TimeText(now), GoSyntax(e));
  auto content = EncodeFaultFile(e);
  // Encoding and writing errors end in the same warning. The event is then lost, as nothing here
  // tries it again.
  runtime::Status st =
      content.ok() ? WriteAtomically(FaultFilePath(e.UUID), *content) : content.error();
  if (!st.ok()) log::Warn(st.error().message());
}

void Tracker::scan(runtime::Time now, const runtime::Chan<Event>& received,
                   checkin::State& handle) {
  // The result points into `listing_` and holds until the next Read. Forget, called inside the
  // loop below, only clears a flag and leaves the entries in place.
  auto entries = listing_.Read(NotifyDir, now);
  if (!entries.ok()) {
    handle.Error("");
    log::Warn(entries.error().message());
    // Returns before the clean-up at the end, so a failed listing does not empty FaultsSeen and
    // make every file look new at the next tick.
    return;
  }
  handle.Ok();
  std::set<std::string> listed;
  for (const DirEntry& entry : **entries) {
    const std::string& name = entry.name;
    // Names containing AgentName are passed over, so they are neither offered nor deleted here.
    if (!EndsWith(name, kSuffix) || name.find(AgentName) != std::string::npos) continue;
    listed.insert(name);
    auto seen = FaultsSeen.find(name);
    if (seen == FaultsSeen.end()) {
      // Entered before the offer, because `offer` erases the name again when the queue is full; in
      // the other order that request for a retry would be lost.
      FaultsSeen.emplace(name, now);
      // A file already older than Interlude when first seen is remembered but not announced, so
      // faults left from before a start are not raised again.
      if (!(entry.modified < now - Interlude)) offer(name, received);
      continue;
    }
    // Counted from the tick that first saw the file, not from its modification time.
    if (now - seen->second > kDeleteAfter) {
      const std::string path = Join(NotifyDir, name);
      if (::unlink(path.c_str()) != 0) {
        log::Debug("remove " + path + ": " + runtime::ErrnoString(errno));
      }
      FaultsSeen.erase(seen);
      listing_.Forget();  // the name, if it is still there, is new again: judged afresh
    }
  }
  // Forget the files that are gone, so that the memory of seen names stays bounded.
  std::erase_if(FaultsSeen, [&](const auto& kv) { return !listed.contains(kv.first); });
}

void Tracker::offer(const std::string& name, const runtime::Chan<Event>& received) {
  auto data = runtime::ReadWholeFileNoFollow(Join(NotifyDir, name), kMaxFaultFile);
  // Oversized files are kept apart from other read errors, so that they are reported below like
  // content that does not decode. In each of these failures the name stays in FaultsSeen, so the
  // warning is not repeated at every tick.
  const bool too_large = !data.ok() && data.error().code() == runtime::kFileTooLarge;
  if (!data.ok() && !too_large) {
    log::Warn(data.error().message());
    return;
  }
  Event e;
  // `data` holds no content when the file is too large, so it must not be dereferenced in that
  // case.
  runtime::Status st =
      too_large ? runtime::Error("larger than " + std::to_string(kMaxFaultFile) + " bytes")
                : apiclient::DecodeJson(*data, &e);
  if (!st.ok()) {
    log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, st.error().message());
    return;
  }
  // Does not wait for room, since this runs on the shared worker and would hold up its other
  // callbacks.
  if (received.TrySend(e)) {
    log::Println("acknowledged fault", name);
    return;
  }
  log::Debugln("couldn't send fault notification to channel");
  FaultsSeen.erase(name);  // taken up again at the next tick, as the file is then
  // Rewriting a file in place changes its modification time but not its directory's change time,
  // so a kept listing could judge the retry by an outdated time.
  listing_.Forget();
}

}  // namespace qx::tracker
