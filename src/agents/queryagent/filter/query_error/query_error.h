// Queries that failed or warned are sampled and important; a malformed query without text
// is dropped.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qx::query_error {

class ErrorFilter final : public filter::Filter {
 public:
  filter::Result Check(runtime::Time now, filter::Event& event, filter::Result r) override;
};

}  // namespace qx::query_error
