// Reduction of a client origin ("host:port", "[v6]:port") to a metric-name component.
#pragma once

#include <string>
#include <string_view>

namespace qx::common {

// Empty stays empty; "[addr]:port" keeps addr (the rest when there is no "]"); anything else
// is cut before its first ":"; the result is reduced like a metric-name component.
std::string ScrubOriginTag(std::string_view origin);

}  // namespace qx::common
