// ParseBSON and the sample text from several tasks at once (run under ThreadSanitizer by CI):
// the shared state is the read-only table, the digest levels and the report-once sets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/proto/mongo/parsebson/test_util.h"

namespace qx::parsebson {
namespace {

using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Value;

TEST(ParseBsonConcurrencyTest, ManyTasksDigestAndRender) {
  testutil::Defaults();
  testing::internal::CaptureStderr();  // the report-once lines
  std::vector<std::thread> tasks;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        Document d{{"find", "c"}, {"filter", Document{{"b", i}, {"a", t}}}, {"limit", 1}};
        std::string buf;
        ParseBSON(d, buf, false);
        if (buf != "c.find(filter:{a:?, b:?}, limit:?)") ++failures[t];
        Document u{{"unknown" + std::to_string(i % 50), 1}};
        buf.clear();
        ParseBSON(u, buf, false);
        Document k{{"killCursors", "c"}, {"cursors", Array{i % 7}}};
        buf.clear();
        ParseBSON(k, buf, false);
        if (!buf.empty()) ++failures[t];
        BsonStringer s{std::move(d), {}, "c", {}, false};
        if (s.String().empty()) ++failures[t];
      }
    });
  }
  for (auto& th : tasks) th.join();
  std::string err = testing::internal::GetCapturedStderr();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "task " << t;
  size_t unknown_lines = 0;
  for (size_t p = err.find("Unknown method"); p != std::string::npos;
       p = err.find("Unknown method", p + 1)) {
    ++unknown_lines;
  }
  EXPECT_EQ(unknown_lines, 50u) << "each distinct name once";
}

}  // namespace
}  // namespace qx::parsebson
