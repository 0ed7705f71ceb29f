// LRU set of texts: the std::string twin of dllist::Lru; see
// agents/proto/utils/dllist/dllist.h.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/stringdllist/stringdllist.h"

namespace qx::dllist {
extern template class Lru<std::string>;
}  // namespace qx::dllist

namespace qx::stringlru {

using Lru = dllist::Lru<std::string>;
inline constexpr uint32_t kNone = dllist::kNone;
using PushStatus = dllist::PushStatus;

}  // namespace qx::stringlru
