// The first filter of the sample chain: only plain queries and statements are candidates.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qx::eligible {

// DROP for an action other than "query" or "execute" and for cursor operations; UNIMPORTANT
// for an empty text; DROP for the agent's own explain runs (tag qxopts=sampleexplain).
class EligibleFilter final : public filter::Filter {
 public:
  filter::Result Check(runtime::Time now, filter::Event& event, filter::Result r) override;
};

}  // namespace qx::eligible
