/*
 * Searches the statement text for a marker and adds DROP wherever in the text it occurs, keeping
 * the flags already set.
 */
#include "agents/queryagent/filter/drop_pellucor_queries/drop_pellucor_queries.h"

namespace qx::drop_pellucor_queries {

filter::Result DropPellucorQueriesFilter::Check(runtime::Time, filter::Event& event,
                                                filter::Result r) {
  if (event.Text().find("sampleexplain") != std::string::npos) {
    return r.With(filter::Result::DROP);
  }
  return r;
}

}  // namespace qx::drop_pellucor_queries
