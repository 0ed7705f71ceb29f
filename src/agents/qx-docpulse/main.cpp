// The qx-docpulse program.
#include <string>
#include <vector>

#include "agents/common/exit.h"
#include "agents/dbagent/options.h"
#include "agents/metricagent/options.h"
#include "agents/qx-docpulse/options.h"
#include "config/config.h"

namespace qx::docpulse {
namespace {

// The program's configuration: identity, its own options, the shared ones and the parse of
// every source, then the derived settings. Ends the process on any configuration error and
// after printing usage, version or licence.
void configInit() {
  config::Config& registry = config::Global();
  ApplyIdentity(registry);
  registry.Init();
  RegisterOptions(registry);
  metricagent::RegisterOptions(registry);
  dbagent::ConfigInit(registry);
  DeriveSettings();
}

}  // namespace
}  // namespace qx::docpulse

int main(int argc, char** argv) {
  qx::config::Global().SetCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  qx::common::CatchPanic([] { qx::docpulse::configInit(); });
  return 0;
}
