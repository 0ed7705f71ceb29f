// The last stage of every query sample: once per second the waiting samples are taken, the
// sample rules applied (sampling off, the allow and deny patterns, the text rules), texts and
// plans handed to the security gateway when there is one, and the rest posted to the cloud in
// one request.
//
//   UploadConfig c = UploadConfigFromOptions();        // the process-wide settings
//   c.can_sample = filter;                            // the pattern filter, if any
//   SendQuerySamplesToAPI(samples, *env.sub, *env.state, c);
//
// One uploader task reads its queue; the configuration is only read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/metricagent/intake/sampleintake.h"
#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "security-gateway/client/sgclient.h"

namespace re2 {
class RE2;
}

namespace qx::metricagent {

using SampleRef = std::shared_ptr<apiclient::QuerySample>;

struct UploadConfig {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  // The pattern filter's CanSample; absent: every text may be sampled.
  std::function<bool(std::string_view)> can_sample;
  // Query ids whose text survives disable_sampling_text.
  std::function<bool(uint64_t)> text_allowed;
  bool comment_only = false;
  const re2::RE2* comment_pattern = nullptr;  // absent: every comment ("*")
  // The gateway's SaveSamples; absent without a gateway.
  std::function<apiclient::ReplyOf<sgclient::SaveSamplesResponse>(
      const std::vector<sgclient::QuerySample>&)>
      save_samples;
  // The cloud's AddSamples.
  std::function<apiclient::Reply(const std::vector<apiclient::QuerySample>&)> add_samples;
  // What one request carries at most (RequestBytes added up); the samples past it wait for the
  // next request. A sample above it on its own goes alone.
  uint64_t request_bytes = kRequestBytes;
};

// The options, the white list, the comment pattern, the gateway and the cloud client of this
// process (ConfigInit must have run); no pattern filter.
UploadConfig UploadConfigFromOptions();

// The text rules on one sample that passed the sampling rules.
void ApplyTextRules(apiclient::QuerySample& s, const UploadConfig& c);

struct TryGet {
  SampleRef sample;  // null when nothing was taken or the sample was dropped
  bool open = true;
  bool more = false;
};
TryGet tryGetSample(const QuerySampleQueue& q, const UploadConfig& c);

// Moves texts, plans and explain messages of `batch` to the gateway; without a gateway nothing.
void preProcessSecGwSamples(std::vector<SampleRef>& batch, const UploadConfig& c);

// A cycle per tick of `ticks` until `samples` or the tick queue is closed, after a last cycle.
// A cycle posts what it drains in as many requests as `c.request_bytes` asks for.
void SendQuerySamplesToAPI(const QuerySampleQueue& samples, polytick::Subscriber& ticks,
                           checkin::State& state, const UploadConfig& c);

}  // namespace qx::metricagent
