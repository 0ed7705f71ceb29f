// Fixed-capacity list of texts: the std::string twin of dllist::List; see
// agents/proto/utils/dllist/dllist.h.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/dllist/dllist.h"

namespace qx::dllist {
extern template class List<std::string>;
}  // namespace qx::dllist

namespace qx::stringdllist {

using List = dllist::List<std::string>;
inline constexpr uint32_t kNone = dllist::kNone;

}  // namespace qx::stringdllist
