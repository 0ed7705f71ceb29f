// The syncer behind tags::NewSyncer, for the package and its tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/tags/tags.h"
#include "core/runtime/mutex.h"

namespace qx::tags {

class tagSyncer final : public Syncer, public std::enable_shared_from_this<tagSyncer> {
 public:
  tagSyncer(uint64_t hostID, std::shared_ptr<apiclient::Client> client, std::string mode);

  runtime::Chan<apiclient::TagsPayload> AddSource(const std::string& name) override;

  // One synchronisation round; the loop runs one for each tick that reaches it.
  void SyncTags() QX_EXCLUDES(mu_);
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
  using Source = std::pair<std::string, runtime::Chan<apiclient::TagsPayload>>;

  // The one task that reads every open source; it ends when none is left open, and AddSource
  // starts it again.
  void receive() QX_EXCLUDES(mu_);
  void store(const std::string& name, const apiclient::TagsPayload& p) QX_EXCLUDES(mu_);
  void closed(const std::string& name) QX_EXCLUDES(mu_);

  const uint64_t host_id_;
  const std::shared_ptr<apiclient::Client> client_;
  const bool mirror_;

  runtime::Mutex mu_;
  std::map<std::string, bool> sources_ QX_GUARDED_BY(mu_);
  std::map<std::string, apiclient::TagsPayload> tags_ QX_GUARDED_BY(mu_);
  // Sources added since the receiving task last looked, and whether that task runs.
  std::vector<Source> added_ QX_GUARDED_BY(mu_);
  bool receiving_ QX_GUARDED_BY(mu_) = false;
  // Tells the receiving task that a source was added.
  const runtime::Chan<runtime::Unit> wake_{1};

  // Used by the loop's task only.
  std::vector<apiclient::Tag> last_sent_;
};

}  // namespace qx::tags
