// Error memory: keeps a repeated error from flooding the log. A new error (compared by its
// code, else its text) is logged at WARN at once; the same error again only once `interval`
// has passed since it was last logged (with interval 0: every time, at DEBUG). Sticky memories
// are not cleared by a success. Owned by one task; no lock.
#pragma once

#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::common {

class CurrentError {
 public:
  CurrentError(std::string prefix, runtime::Duration interval, bool sticky, runtime::Clock& clock)
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {}

  // An error: true when it is new (and was logged as such).
  bool Update(const runtime::Error& err);
  // A failed status as its error; a success: false.
  bool Update(const runtime::Status& st) { return st.ok() ? Succeeded() : Update(st.error()); }

 private:
  bool Succeeded();

  std::string last_err_code_;
  std::string prefix_;
  runtime::Time last_log_{};
  runtime::Duration interval_;
  bool sticky_;
  runtime::Clock& clock_;
};

}  // namespace qx::common
