// The syncer behind tags::NewSyncer, for the package and its tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/tags/tags.h"
#include "core/runtime/mutex.h"

namespace qx::tags {

class tagSyncer final : public Syncer, public std::enable_shared_from_this<tagSyncer> {
 public:
  tagSyncer(uint64_t hostID, std::shared_ptr<apiclient::Client> client, std::string mode);

  runtime::Chan<apiclient::TagsPayload> AddSource(const std::string& name) override;

  // One synchronisation round; the loop runs one for each tick that reaches it.
  void syncTags() QX_EXCLUDES(mu_);
  // Runs rounds until `ticks`, the queue of `subs`, is closed; withdraws the subscription on
  // every way out.
  void loop(const std::shared_ptr<polytick::Subscriber>& subs,
            const runtime::Chan<runtime::Time>& ticks);

  struct View {
    std::map<std::string, bool> sources;  // true while the source's queue is open
    std::map<std::string, std::vector<apiclient::Tag>> tags;
  };
  View view() QX_EXCLUDES(mu_);

 private:
  // The task of one source.
  void receive(const std::string& name, runtime::Chan<apiclient::TagsPayload> ch) QX_EXCLUDES(mu_);

  const uint64_t hostID_;
  const std::shared_ptr<apiclient::Client> client_;
  const bool mirror_;

  runtime::Mutex mu_;
  std::map<std::string, bool> sources_ QX_GUARDED_BY(mu_);
  std::map<std::string, apiclient::TagsPayload> tags_ QX_GUARDED_BY(mu_);

  // Used by the loop's task only.
  std::vector<apiclient::Tag> lastSent_;
};

}  // namespace qx::tags
