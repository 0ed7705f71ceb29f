// Fixed-capacity list of 64-bit unsigned values: the uint64_t twin of dllist::List;
// see agents/proto/utils/dllist/dllist.h.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/dllist/dllist.h"

namespace qx::dllist {
extern template class List<uint64_t>;
}  // namespace qx::dllist

namespace qx::u64dllist {

using List = dllist::List<uint64_t>;
inline constexpr uint32_t kNone = dllist::kNone;

}  // namespace qx::u64dllist
