/*
 * Remembers the last error's code or text and when it was logged, so that Update can choose
 * between a warning, silence and a debug line.
 */
#include "agents/common/currenterror/currenterror.h"

#include "log/log.h"

namespace qx::common {

bool CurrentError::Succeeded() {
  // Clearing the memory makes the next error count as new, even the same one.
  if (!sticky_ && !last_err_code_.empty()) {
    last_err_code_.clear();
    last_log_ = {};
  }
  return false;
}

bool CurrentError::Update(const runtime::Error& err) {
  const std::string& code = err.has_code() ? err.code() : err.message();
  const runtime::Time now = clock_.Now();
  if (code != last_err_code_) {
    last_err_code_ = code;
    last_log_ = now;
    log::Warnln(prefix_ + err.message());
    return true;
  }
  if (interval_.count() != 0) {
    // With an interval of 10 minutes, a repeat exactly 10 minutes after the last logged line is
    // logged.
    if (now - last_log_ >= interval_) {
      last_log_ = now;
      log::Warnln(prefix_ + err.message());
    }
    return false;
  }
  log::Debugln(prefix_ + err.message());
  return false;
}

}  // namespace qx::common
