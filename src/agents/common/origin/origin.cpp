/*
 * Cuts the port off a client origin and reduces the remaining host to a metric-name component, so
 * origins that differ only in their port give the same name.
 */
#include "agents/common/origin/origin.h"

#include "core/telemetry/telemetry.h"

namespace qx::common {

std::string ScrubOriginTag(std::string_view origin) {
  if (origin.empty()) return {};
  std::string_view host = origin;
  if (origin.front() == '[') {
    host = origin.substr(1);
    auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close);
  } else {
    // An IPv6 address without brackets is cut here too: "::1" leaves an empty host.
    auto colon = origin.find(':');
    if (colon != std::string_view::npos) host = origin.substr(0, colon);
  }
  return telemetry::ScrubMetricNameComponent(host);
}

}  // namespace qx::common
