/*
 * Explicitly instantiates the text LRU set that the header declares extern.
 */
#include "agents/proto/utils/stringlru/stringlru.h"

namespace qx::dllist {
template class Lru<std::string>;
}  // namespace qx::dllist
