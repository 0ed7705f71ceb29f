/*
 * Explicitly instantiates the text list that the header declares extern.
 */
#include "agents/proto/utils/stringdllist/stringdllist.h"

namespace qx::dllist {
template class List<std::string>;
}  // namespace qx::dllist
