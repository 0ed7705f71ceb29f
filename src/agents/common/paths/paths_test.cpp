/*
 * Checks placeholder replacement on single paths and on lists, including an absent list, an absent
 * or empty placeholder and an empty result.
 */
#include "agents/common/paths/paths.h"

#include <gtest/gtest.h>

namespace qx::common {
namespace {

TEST(PathsTest, ReplacePathPart) {
  struct Case {
    std::string path, part, repl, want;
  } cases[] = {
      {"{RUNDIR}/ipc", "{RUNDIR}", "/var/run/pellucor", "/var/run/pellucor/ipc"},
      {"{RUNDIR}/ipc", "{RUNDIR}", "/var/run/pellucor/", "/var/run/pellucor/ipc"},
      {"/etc/x.conf", "{RUNDIR}", "/run", "/etc/x.conf"},
      {"{RUNDIR}/a", "", "/run", "{RUNDIR}/a"},
      {"/a/{X}/../b/./c/", "{X}", "y", "/a/b/c"},
      {"{X}", "{X}", "", ""},
  };
  // In the row with "..", the join gives "/a//y//../b/./c/", and ".." then removes the inserted
  // "y".
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.part, c.repl), c.want) << c.path;
  EXPECT_EQ(ReplacePathPartSlice(std::nullopt, "{X}", "y"), std::nullopt);
  // The second path lacks the placeholder and comes back unchanged.
  EXPECT_EQ(*ReplacePathPartSlice(std::vector<std::string>{"{X}/a", "b"}, "{X}", "/y"),
            (std::vector<std::string>{"/y/a", "b"}));
}

}  // namespace
}  // namespace qx::common
