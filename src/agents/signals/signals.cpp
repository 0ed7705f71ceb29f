/*
 * Runs the shutdown event and the cleanup as two tasks, waits for both against one timer, then
 * logs and returns the final line. The tasks report through a shared Outcome: results are stored
 * first, then a one-shot is raised, and the handler reads the flags only after that. Separately,
 * IgnoredSignals thins out the lines for ignored signals. HandleStandardSignals connects both to
 * the signal dispatcher.
 */
#include "agents/signals/signals.h"

#include <unistd.h>

#include <atomic>

#include "core/gofmt/gofmt.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::agentsignals {
namespace {

// What the two tasks leave behind; shared with them, since at the time limit they may still
// be running while the process exits.
struct Outcome {
  runtime::OneShot event_done;
  runtime::OneShot cleanup_done;
  std::atomic<bool> clean{false};
  std::atomic<bool> timed_out{false};
  std::atomic<bool> panicked{false};
  StageCell stage;
};

}  // namespace

std::string HandleSignal(const signals::Signal& sig, const EventSender& send_event,
                         const std::string& program, const std::string& version,
                         const Cleanup& cleanup, runtime::Clock& clock) {
  runtime::Timer limit(clock, kShutdownLimit);
  auto out = std::make_shared<Outcome>();
  const std::string message =
      fmt::format("{} {} stopped: signal received ({})", program, version, sig.String());
  runtime::Go("shutdown-event", [out, send_event, message] {
    struct Done {
      Outcome& o;
      // Raised on return as well as on unwinding, so [event:sent] means that the attempt ended,
      // not that it succeeded.
      ~Done() { o.event_done.Raise(); }
    } done{*out};
    if (send_event) send_event(message);
  });
  if (cleanup) {
    runtime::Go("shutdown-cleanup", [out, cleanup, sig] {
      try {
        const CleanupResult r = cleanup(sig, out->stage);
        out->clean = r.clean();
        out->timed_out = r.timed_out();
      } catch (...) {
        std::string stack;
        std::string what = runtime::DescribeCurrentException(&stack);
        out->panicked = true;
        if (log::internal::Enabled(log::INFO)) {
          log::internal::OutputWithStack(log::INFO, "EXIT CLEANUP PANIC: " + what, "\n" + stack,
                                         log::Loc{__FILE__, __LINE__});
        }
      }
      // Raised last, so that the flags above are set when the handler wakes; a cleanup that throws
      // gets here too.
      out->cleanup_done.Raise();
    });
  }

  std::string event_part = "[event:timeout]";
  std::string extra_part;
  bool await_event = true;
  bool await_cleanup = static_cast<bool>(cleanup);
  while (await_event || await_cleanup) {
    // A part already reported gets a default-constructed channel; otherwise its raised one-shot
    // could be picked again on the next round.
    runtime::Chan<runtime::Unit> ev =
        await_event ? out->event_done.C() : runtime::Chan<runtime::Unit>();
    runtime::Chan<runtime::Unit> cl =
        await_cleanup ? out->cleanup_done.C() : runtime::Chan<runtime::Unit>();
    int k = runtime::Select().Recv(ev).Recv(cl).Recv(limit.C()).Wait();
    if (k == 0) {
      event_part = "[event:sent]";
      await_event = false;
    } else if (k == 1) {
      // Checked before clean, because TimedOut() also carries clean as false and would otherwise
      // print as dirty.
      if (out->timed_out) {
        extra_part = "[extra:timeout:" + out->stage.Get() + "]";
      } else {
        extra_part = out->panicked ? "[extra:panic]"
                     : out->clean  ? "[extra:clean]"
                                   : "[extra:dirty]";
      }
      await_cleanup = false;
    } else {
      if (await_cleanup) extra_part = "[extra:timeout:" + out->stage.Get() + "]";
      break;
    }
  }
  // Sprintln puts spaces between the operands and ends with a newline, which the return cuts off.
  // Without a cleanup, extra_part is empty and a trailing space remains.
  const std::string line = gofmt::Sprintln(program, "version", version, "exiting on", sig.String(),
                                           event_part, extra_part);
  log::Printf("{}", line);
  return line.substr(0, line.size() - 1);
}

std::optional<std::string> IgnoredSignals::Note(const signals::Signal& sig, uint64_t arrivals) {
  const runtime::SteadyTime now = clock_.Monotonic();
  auto [it, first] = kinds_.try_emplace(sig.number);
  Kind& k = it->second;
  k.unlogged += arrivals;
  // After a line at 0 s, 1 arrival at 10 s and 4 at 59 s give none; 1 more at 60 s is no longer
  // under a minute and logs "(6 times)".
  if (!first && now - k.last_line < kIgnoredSignalLineEvery) return std::nullopt;
  std::string line = "ignoring signal: " + sig.String();
  if (k.unlogged > 1) line += fmt::format(" ({} times)", k.unlogged);
  k.last_line = now;
  k.unlogged = 0;
  return line;
}

void HandleStandardSignals(EventSender send_event, std::string program, std::string version,
                           Cleanup cleanup, runtime::Clock& clock) {
  IgnoredSignals ignored(clock);
  signals::HandleStandardSignals(
      [&](signals::Signal sig) {
        // The exit that follows skips static destructors, whose objects a task still running at
        // the time limit might be using.
        HandleSignal(sig, send_event, program, version, cleanup, clock);
        ::_exit(0);
      },
      [&](signals::Signal sig, uint64_t arrivals) {
        if (auto line = ignored.Note(sig, arrivals)) log::Printf("{}", *line);
      });
}

}  // namespace qx::agentsignals
