/*
 * Holds the single explicit instantiation that the header's extern template declaration relies on
 * at link time.
 */
#include "agents/proto/utils/u64lru/u64lru.h"

namespace qx::dllist {
template class Lru<uint64_t>;
}  // namespace qx::dllist
