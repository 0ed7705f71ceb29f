/*
 * Turns errors, warnings and the malformed query id into verdict flags.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include "core/ident/ident.h"

namespace qx::query_error {

using filter::Result;

Result ErrorFilter::Check(runtime::Time, filter::Event& event, Result r) {
  // Comes first, so a malformed query that also failed is sampled even without text.
  if (!event.Error().empty() || event.Warnings() != 0) {
    return r.With(Result::SAMPLE | Result::IMPORTANT);
  }
  if (event.QueryID() == ident::MalformedQueryID()) {
    return event.TextIsEmpty() ? r.With(Result::DROP) : r.With(Result::SAMPLE | Result::IMPORTANT);
  }
  return r;
}

}  // namespace qx::query_error
