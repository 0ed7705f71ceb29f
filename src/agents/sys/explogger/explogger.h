// An error logger that backs off exponentially: the first error after a quiet spell is written
// at once, later ones no sooner than 2, 4, 8 ... seconds after the previous written one, up to
// 2^largest seconds; a success starts over. Owned by one task; no lock.
#pragma once

#include <functional>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::explogger {

class ExpLogger {
 public:
  using LineFunc = std::function<void(const std::string& prefix, const std::string& error)>;

  ExpLogger(int largest_exponent, LineFunc line, std::string prefix)
      : max_exp_(largest_exponent), line_(std::move(line)), prefix_(std::move(prefix)) {}

  void Error(runtime::Time now, const runtime::Error& err);
  // With an error: Error() and false. Without: resets the back-off and true.
  bool VerifyNoError(runtime::Time now, const runtime::Status& st);

  int errors_seen() const { return count_; }

 private:
  int max_exp_;
  int exp_ = 0;
  int count_ = 0;
  runtime::Time quiet_until_ = runtime::Time::min();  // no quiet spell yet
  LineFunc line_;
  std::string prefix_;
};

// A logger whose lines go to the WARN log line ("prefix error").
ExpLogger NewExpLogger(int largest_exponent, std::string prefix);

}  // namespace qx::explogger
