// Memory a configuration file costs while it is read. The global allocation functions are
// replaced so that the bytes held on the heap, and their peak, can be counted; this binary is
// therefore built without the sanitizers, which replace them too.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "config/config.h"
#include "support/temp_dir.h"

namespace {

std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};

void* Take(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t held = g_held += malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return p;
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  g_held -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }

namespace qx::config {
namespace {

// "[0,0,...]" of `n` items: the shape that costs a document tree the most per byte.
std::string Zeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

TEST(ConfigFileMemoryTest, UnknownAndIgnoredMembersAreNotKept) {
  testsupport::TempDir dir{"config-memory"};
  std::string content =
      R"({"log-level": 2, "unknown": )" + Zeros(2'000'000) + R"(, "host-id": )" + Zeros(2'000'000);
  for (int i = 0; i < 20000; ++i) content += ", \"other-" + std::to_string(i) + "\": {\"k\": [1]}";
  content += "}";
  const std::string path = dir.Write("big.json", content);

  Config c;
  long level = 4;
  unsigned long host = 0;
  c.SetEnviron({});
  c.ConfigFile = path;
  c.Init();
  c.Add(&level, "log-level", "");
  c.Add(&host, "host-id", "");  // set on the command line: the file's member is ignored

  const size_t before = g_held.load();
  g_peak = before;
  ASSERT_TRUE(c.Parse({"--host-id=7"}).ok());
  const size_t peak = g_peak.load() - before;
  EXPECT_EQ(level, 2);
  EXPECT_EQ(host, 7u);
  // The content itself, and little besides it.
  EXPECT_LT(peak, content.size() + content.size() / 2)
      << "peak " << peak << " bytes for a file of " << content.size();
}

TEST(ConfigFileMemoryTest, AnOverlongValueIsRefusedWhileItIsRead) {
  testsupport::TempDir dir{"config-memory"};
  const std::string content =
      R"({"query-whitelist-pattern": ")" + std::string(60 << 20, 'a') + R"("})";
  const std::string path = dir.Write("long.json", content);

  Config c;
  std::string pattern;
  c.SetEnviron({});
  c.ConfigFile = path;
  c.Init();
  c.Add(&pattern, "query-whitelist-pattern", "");

  const size_t before = g_held.load();
  g_peak = before;
  auto st = c.Parse({});
  const size_t peak = g_peak.load() - before;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), path +
                                      ": invalid value for option query-whitelist-pattern: "
                                      "longer than 1048576 bytes");
  EXPECT_EQ(pattern, "");
  // The content itself, and little besides it.
  EXPECT_LT(peak, content.size() + content.size() / 2)
      << "peak " << peak << " bytes for a file of " << content.size();
}

}  // namespace
}  // namespace qx::config
