// The qx-docpulse program.
#include <string>
#include <vector>

#include "agents/qx-docpulse/startup.h"
#include "config/config.h"
#include "core/heap/heap.h"

namespace {
// The allocator's caches of all threads together: its default (32 MB) is more than the
// agent's whole heap in use.
constexpr size_t kThreadCaches = size_t{4} << 20;
}  // namespace

int main(int argc, char** argv) {
  qx::heap::LimitThreadCaches(kThreadCaches);
  qx::config::Global().SetCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  qx::docpulse::Main();
}
