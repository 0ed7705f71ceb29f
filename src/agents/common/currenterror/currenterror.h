// Error memory: keeps a repeated error from flooding the log. A new error (compared by its
// code, else its text) is logged at WARN at once; the same error again only once `interval`
// has passed since it was last logged (with interval 0: every time, at DEBUG). Sticky memories
// are not cleared by a success. Owned by one task; no lock.
#pragma once

#include <optional>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::common {

class CurrentError {
 public:
  CurrentError(std::string prefix, runtime::Duration interval, bool sticky, runtime::Clock& clock)
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {}

  // With an error: true when it is new (and was logged as such). With none (a success): false.
  bool Update(const std::optional<runtime::Error>& err);
  bool Update(const runtime::Error& err) { return Update(std::optional<runtime::Error>(err)); }
  bool Update(const runtime::Status& st) { return Update(st.maybe_error()); }

 private:
  std::string last_err_code_;
  std::string prefix_;
  runtime::Time last_log_{};
  runtime::Duration interval_;
  bool sticky_;
  runtime::Clock& clock_;
};

}  // namespace qx::common
