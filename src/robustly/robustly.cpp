#include "robustly/robustly.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/runtime/task.h"
#include "ewma/ewma.h"

namespace qx::robustly {
namespace {

void StderrLine(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l += '\n';
  (void)!::write(STDERR_FILENO, l.data(), l.size());
}

double Seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

// A task that fails at once would otherwise be run again at full speed, filling the log with
// its stacks before the give-up rule ends it.
constexpr runtime::Duration kMinRetryDelay = std::chrono::milliseconds(100);

}  // namespace

int64_t Run(const std::function<void()>& fn, const RunOptions* options, runtime::Clock& clock) {
  RunOptions opts = options ? *options : RunOptions{};
  if (opts.RateLimit == 0) opts.RateLimit = 1.0;
  if (opts.Timeout.count() == 0) opts.Timeout = std::chrono::seconds(1);
  if (options && !opts.Logger) opts.Logger = StderrLine;

  const double t = Seconds(opts.Timeout);
  std::unique_ptr<ewma::MovingAverage> rate;
  if (t == 30) {
    rate = std::make_unique<ewma::SimpleEWMA>();
  } else {
    rate = std::make_unique<ewma::VariableEWMA>(2 / (1 + t));
  }

  // Elapsed times come from the monotonic reading: a stepped wall clock must neither hold the
  // rate at zero nor restart the over-limit stretch. The wall clock only stamps the message.
  runtime::SteadyTime last_failure = clock.Monotonic();
  int64_t failures = 0;
  runtime::SteadyTime over_since{};
  runtime::Time over_since_wall{};
  bool within_limit = true;
  bool within_timeout = true;

  for (;;) {
    std::string what, stack;
    try {
      fn();
      return failures;
    } catch (...) {
      what = runtime::DescribeCurrentException(&stack);
    }
    ++failures;
    const runtime::SteadyTime now = clock.Monotonic();
    const double e = Seconds(now - last_failure);
    if (e > 0) {
      rate->Add(1 / e);
      if (rate->Value() > opts.RateLimit) {
        if (within_limit) {
          over_since = now;
          over_since_wall = clock.Now();
        }
        within_timeout = now < over_since + opts.Timeout;
        within_limit = false;
      } else {
        within_limit = true;
      }
    }
    last_failure = now;
    if (!within_limit && !within_timeout) {
      runtime::Panic(fmt::format("giving up after {} errors at {:.2f}/sec since {}", failures,
                                 rate->Value(), gofmt::FormatTime(over_since_wall)));
    }
    if (opts.PrintStack && opts.Logger) opts.Logger(fmt::format("[robustly] {}\n{}", what, stack));
    runtime::SleepFor(clock, std::max(opts.RetryDelay, kMinRetryDelay));
  }
}

}  // namespace qx::robustly
