// A comment tag: one name-value pair found in a query's comment.
#pragma once

#include <string>

namespace qx::digest {

struct Tag {
  std::string Name;
  std::string Value;

  friend bool operator==(const Tag& a, const Tag& b) {
    return a.Name == b.Name && a.Value == b.Value;
  }
  friend bool operator<(const Tag& a, const Tag& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Value < b.Value;
  }
};

}  // namespace qx::digest
