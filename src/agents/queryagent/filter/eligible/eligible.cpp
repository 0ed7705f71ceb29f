/*
 * Narrows the candidates by action, cursor state, text and tags.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

namespace qx::eligible {

using filter::Result;

Result EligibleFilter::Check(runtime::Time, filter::Event& event, Result r) {
  const std::string& action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) {
    return r.With(Result::DROP);
  }
  if (event.TextIsEmpty()) r = r.With(Result::UNIMPORTANT);
  for (const auto& tag : event.Tags()) {
    // UNIMPORTANT from the check above stays, so an explain run without text ends as DROP with
    // UNIMPORTANT.
    if (tag.Name == "qxopts" && tag.Value == "sampleexplain") return r.With(Result::DROP);
  }
  return r;
}

}  // namespace qx::eligible
