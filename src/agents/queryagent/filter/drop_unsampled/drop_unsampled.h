// Ends the chain's work on events that no filter chose to sample.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qx::drop_unsampled {

class DropUnsampledFilter final : public filter::Filter {
 public:
  filter::Result Check(runtime::Time, filter::Event&, filter::Result r) override {
    return r.Sample() ? r : r.With(filter::Result::DROP);
  }
};

}  // namespace qx::drop_unsampled
