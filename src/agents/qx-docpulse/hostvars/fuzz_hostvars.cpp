// libFuzzer target: raw BSON into every host-variable reply decoding and, where it succeeds,
// the flatteners and the JSON writers. The seed corpus holds real replies as raw BSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agents/qx-docpulse/hostvars/hostvars.h"

using namespace qx;

namespace {

// Every name is unknown, so nothing leaves the process.
class NoResolver final : public hostvars::NameResolver {
 public:
  runtime::Result<std::string> LookupCNAME(const std::string& host) override {
    return runtime::Error("lookup " + host + ": no such host");
  }
  runtime::Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    return runtime::Error("lookup " + ip + ": no such host");
  }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = bsondoc::Decode(data, size);
  if (!doc.ok()) return 0;
  hostvars::Variables v;
  if (auto b = hostvars::DecodeBuildInfo(*doc); b.ok()) hostvars::LoadToMap(*b, v);
  hostvars::ProfilingStatus p;
  if (hostvars::DecodeProfilingStatus(*doc, p).ok()) hostvars::LoadToMap(p, v);
  if (auto s = hostvars::DecodeReplSetStatus(*doc); s.ok()) {
    hostvars::LoadToMap(*s, v);
    if (auto j = hostvars::MarshalJSON(*s); j.ok())
      Check(!j->empty() && (*j)[0] == '{', "status JSON");
  }
  int64_t ok = 0;
  if (auto c = hostvars::DecodeReplSetConfig(*doc, ok); c.ok()) {
    NoResolver r;
    hostvars::LoadToMap(*c, v, r);
  }
  hostvars::CmdLineOpts o;
  o.Parsed = *doc;
  o.Argv = {"mongod", "--secretThing"};
  hostvars::LoadToMap(o, v);
  return 0;
}
