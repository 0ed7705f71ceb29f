// libFuzzer target: a byte stream from the capture agent into the query-sample decoder. Each
// sample decoded is written again and read back, which must give the same sample (its plan
// the same from the second time on: numbers become JSON's float64 on the first). The seed
// corpus holds streams written by Go's encoding/gob (the capture-agent test peer's "seeds").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/metricagent/intake/samplegob.h"

using namespace qx;
using apiclient::QuerySample;
using SampleCodec = gob::StructCodec<QuerySample>;

namespace {

// Feeds the decoder from memory it does not own, so the bytes must outlive the source.
class BytesSource final : public gob::Source {
 public:
  BytesSource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  runtime::Result<size_t> Read(char* buf, size_t n) override {
    // The read is cut to what is left: with 10 bytes, position 8 and room for 4 it copies 2. At
    // the end it returns 0, which the decoder takes as the end of the stream.
    size_t k = std::min(n, n_ - pos_);
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// Compares the representation, because a NaN is unequal to itself under == and would be reported
// as a difference; it also tells -0.0 from 0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares field by field, so a field added to QuerySample must be added here or its loss goes
// unnoticed. The plan is left out when with_plan is false.
bool Same(const QuerySample& a, const QuerySample& b, bool with_plan) {
  auto rules_same = [&] {
    if (a.FailedRules.size() != b.FailedRules.size()) return false;
    for (size_t i = 0; i < a.FailedRules.size(); ++i) {
      if (a.FailedRules[i].Id != b.FailedRules[i].Id ||
          a.FailedRules[i].Message != b.FailedRules[i].Message) {
        return false;
      }
    }
    return true;
  };
  auto explain_same = [&] {
    // Presence is compared first: an error with zero fields is not the same as no error.
    if (a.ExplainError.has_value() != b.ExplainError.has_value()) return false;
    return !a.ExplainError || (a.ExplainError->Code == b.ExplainError->Code &&
                               a.ExplainError->CodeStr == b.ExplainError->CodeStr &&
                               a.ExplainError->Message == b.ExplainError->Message);
  };
  return a.Query == b.Query && a.Database == b.Database && a.User == b.User &&
         a.Origin == b.Origin && a.ApplicationName == b.ApplicationName && a.Host == b.Host &&
         a.Ts == b.Ts && SameBits(a.Latency, b.Latency) && a.Text == b.Text &&
         a.Truncated == b.Truncated && a.SampleError == b.SampleError &&
         a.SampleWarnings == b.SampleWarnings && (!with_plan || a.Plan == b.Plan) && rules_same() &&
         explain_same() && a.ConnectionId == b.ConnectionId && a.Internal == b.Internal &&
         a.TextEmptyReason == b.TextEmptyReason;
}

// Uses a new encoder and decoder for each call, so the bytes form a complete stream with its own
// type definitions.
QuerySample RoundTrip(const QuerySample& s) {
  gob::Encoder enc;
  std::string bytes;
  enc.Encode<SampleCodec>(s, &bytes);
  BytesSource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  gob::Decoder dec(src);
  QuerySample back;
  auto st = dec.Decode<SampleCodec>(&back);
  if (!st.ok()) {
    std::fprintf(stderr, "a decoded sample cannot be read back: %s\n",
                 st.error().message().c_str());
    // Aborting is how libFuzzer learns of a finding; a return would count as a normal run.
    std::abort();
  }
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesSource src(data, size);
  // Caps what one input may make the decoder build at 4 MiB.
  gob::Decoder dec(src, gob::Limits{.max_decoded = 4u << 20});
  // At most 64 samples are taken from one input, which bounds the time of a run.
  for (int i = 0; i < 64; ++i) {
    QuerySample s;
    // Malformed input and the end of the stream both end the run quietly; refusing bytes is
    // correct behaviour.
    if (!dec.Decode<SampleCodec>(&s).ok()) return 0;
    QuerySample once = RoundTrip(s), twice = RoundTrip(once);
    // The first pass may change the numbers in a plan, so the plan is compared just between the
    // first and the second copy.
    if (!Same(s, once, false) || !Same(once, twice, true)) {
      std::fprintf(stderr, "a decoded sample does not read back the same\n");
      std::abort();
    }
  }
  return 0;
}
