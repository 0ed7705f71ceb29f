/*
 * Counts every error but passes a line on only outside a quiet window, whose length doubles with
 * each written line up to a cap; one success clears the window.
 */
#include "agents/sys/explogger/explogger.h"

#include "log/log.h"

namespace qx::explogger {

void ExpLogger::Error(runtime::Time now, const runtime::Error& err) {
  ++count_;
  if (!(now > quiet_until_)) return;
  if (exp_ != max_exp_) ++exp_;
  // The exponent is raised first, so a largest exponent of 2 gives windows of 2, 4, 4 seconds.
  quiet_until_ = now + std::chrono::seconds(int64_t{1} << exp_);
  if (line_) line_(prefix_, err.message());
}

bool ExpLogger::VerifyNoError(runtime::Time now, const runtime::Status& st) {
  if (!st.ok()) {
    Error(now, st.error());
    return false;
  }
  if (exp_ != 0) {
    exp_ = 0;
    quiet_until_ = runtime::Time::min();
  }
  return true;
}

ExpLogger NewExpLogger(int largest_exponent, std::string prefix) {
  return ExpLogger(
      largest_exponent,
      [](const std::string& prefix, const std::string& error) { log::Warnln(prefix, error); },
      std::move(prefix));
}

}  // namespace qx::explogger
