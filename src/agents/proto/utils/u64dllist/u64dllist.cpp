/*
 * Explicitly instantiates the 64-bit number list that the header declares extern.
 */
#include "agents/proto/utils/u64dllist/u64dllist.h"

namespace qx::dllist {
template class List<uint64_t>;
}  // namespace qx::dllist
