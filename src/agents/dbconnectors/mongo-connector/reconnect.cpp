#include "agents/dbconnectors/mongo-connector/reconnect.h"

#include <algorithm>

namespace qx::mongoconnector {

std::optional<Error> ReconnectBackoff::MayConnect(bool* attempt) {
  *attempt = false;
  runtime::MutexLock l(mu_);
  if (!last_) return std::nullopt;
  if (trying_ || clock_.Monotonic() < until_) return last_;
  trying_ = true;
  *attempt = true;
  return std::nullopt;
}

void ReconnectBackoff::Lost(const Error& why, bool attempt) {
  runtime::MutexLock l(mu_);
  const runtime::SteadyTime now = clock_.Monotonic();
  if (!last_) {
    wait_ = kFirst;
    until_ = runtime::AddSaturating(now, wait_);
  } else if (attempt) {
    wait_ = std::min(wait_ * 2, kLongest);
    until_ = runtime::AddSaturating(now, wait_);
  } else {
    // Another connection lost while waiting: the wait is as long, counted from now.
    until_ = std::max(until_, runtime::AddSaturating(now, wait_));
  }
  if (attempt) trying_ = false;
  last_ = why;
}

void ReconnectBackoff::Succeeded() {
  runtime::MutexLock l(mu_);
  last_.reset();
  wait_ = {};
  trying_ = false;
}

void ReconnectBackoff::Abandoned(bool attempt) {
  if (!attempt) return;
  runtime::MutexLock l(mu_);
  trying_ = false;
}

}  // namespace qx::mongoconnector
