// Drops the agent's own explain statements, whose text carries "sampleexplain".
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qx::drop_pellucor_queries {

class DropPellucorQueriesFilter final : public filter::Filter {
 public:
  filter::Result Check(runtime::Time now, filter::Event& event, filter::Result r) override;
};

}  // namespace qx::drop_pellucor_queries
