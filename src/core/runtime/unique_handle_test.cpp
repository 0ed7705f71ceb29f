#include "core/runtime/unique_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/scope_exit.h"

namespace qx::runtime {
namespace {

// Records every handle it is asked to release, in a list the test owns.
struct Recorder {
  std::vector<int>* freed = nullptr;
  void operator()(int h) const { freed->push_back(h); }
};
using Recorded = UniqueHandle<int, Recorder, 0>;

TEST(UniqueHandle, ReleasesOnceAndOnlyValidHandles) {
  std::vector<int> freed;
  {
    Recorded a(7, Recorder{&freed});
    Recorded none(0, Recorder{&freed});  // the invalid value is never released
    Recorded b(std::move(a));            // ownership moves; `a` releases nothing
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), 7);
    Recorded c(8, Recorder{&freed});
    c = std::move(b);  // 8 goes now, 7 with `c`
    EXPECT_EQ(freed, std::vector<int>{8});
    c.reset(9);
    EXPECT_EQ(freed, (std::vector<int>{8, 7}));
    Recorded d(10, Recorder{&freed});
    EXPECT_EQ(d.release(), 10);  // given up: never released
  }
  EXPECT_EQ(freed, (std::vector<int>{8, 7, 9}));
}

int g_frees = 0;
void FreeInt(int* p) {
  ++g_frees;
  delete p;
}

TEST(UniqueHandle, FreeWithCallsTheFunction) {
  g_frees = 0;
  { UniqueHandle<int*, FreeWith<&FreeInt>> p(new int(3)); }
  { UniqueHandle<int*, FreeWith<&FreeInt>> empty; }
  EXPECT_EQ(g_frees, 1);
}

TEST(UniqueFd, ClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  { UniqueFd r(fds[0]); }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
  UniqueFd w(fds[1]);
  int raw = w.release();
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // released: still open
  EXPECT_EQ(::close(raw), 0);
  UniqueFd none;
  EXPECT_FALSE(none);
}

// The guard runs on every way out, and tells its callable whether an exception leaves the
// scope; one already in flight when the guard was made does not count.
TEST(ScopeExit, RunsOnEveryWayOutAndKnowsUnwinding) {
  std::vector<std::string> seen;
  {
    const ScopeExit plain([&] { seen.push_back("plain"); });
    const ScopeExit told([&](bool unwinding) { seen.push_back(unwinding ? "unwind" : "normal"); });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"normal", "plain"}));

  seen.clear();
  EXPECT_THROW(
      {
        const ScopeExit told(
            [&](bool unwinding) { seen.push_back(unwinding ? "unwind" : "normal"); });
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(seen, std::vector<std::string>{"unwind"});

  // Made inside a destructor run by unwinding: that exception is not this scope's.
  seen.clear();
  struct During {
    std::vector<std::string>* seen;
    ~During() {
      const ScopeExit told(
          [this](bool unwinding) { seen->push_back(unwinding ? "unwind" : "normal"); });
    }
  };
  try {
    const During d{&seen};
    throw std::runtime_error("y");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(seen, std::vector<std::string>{"normal"});
}

}  // namespace
}  // namespace qx::runtime
