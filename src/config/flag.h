// One registered option (internal to the package).
#pragma once

#include <memory>
#include <string>

#include "config/config.h"

namespace qx::config {

struct Config::Flag {
  std::string name;
  std::string help;
  std::string def_value;  // the holder's text at registration
  std::unique_ptr<Value> value;
  Attr attrs = Attr::kNone;

  bool hidden() const { return Has(attrs, kHidden); }
  bool sensitive() const { return Has(attrs, kSensitive); }
};

}  // namespace qx::config
