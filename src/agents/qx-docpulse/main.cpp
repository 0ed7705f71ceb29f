// The qx-docpulse program.
#include <string>
#include <vector>

#include "agents/qx-docpulse/startup.h"
#include "config/config.h"

int main(int argc, char** argv) {
  qx::config::Global().SetCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  qx::docpulse::Main();
}
