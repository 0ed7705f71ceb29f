// LRU set of 64-bit unsigned values: the uint64_t twin of dllist::Lru; see
// agents/proto/utils/dllist/dllist.h.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/u64dllist/u64dllist.h"

namespace qx::dllist {
extern template class Lru<uint64_t>;
}  // namespace qx::dllist

namespace qx::u64lru {

using Lru = dllist::Lru<uint64_t>;
inline constexpr uint32_t kNone = dllist::kNone;
using PushStatus = dllist::PushStatus;

}  // namespace qx::u64lru
