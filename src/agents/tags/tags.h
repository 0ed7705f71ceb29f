// The host-tag syncer: the host's tags in the cloud follow what the tag sources say.
//
// Every 60th tick of its subscription the syncer merges the latest lists of all sources,
// cleans keys and values, keeps one value per key (the greatest), and sends the result when it
// differs from what was last sent successfully; a failed or refused update is sent again at a
// later round. In "mirror" mode the update also removes every other tag of the host, and waits
// until every registered source has spoken; any other mode merges.
//
//   auto syncer = tags::NewSyncer(host_id, ticker->Subscribe("TagSyncer"), api,
//   opts.tags_sync_mode); auto src = syncer->AddSource("HostTags");
//   src.Send(apiclient::TagsPayload{tags, {}});
//   src.Close();
//
// The syncer's task ends when the subscription's queue is closed (the ticker stops) and then
// withdraws the subscription.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"

namespace qx::tags {

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns its queue of one slot: the source sends its current tags
  // whenever they change and closes the queue when it has no more to say. Registering a name
  // again ends the process (status 1).
  virtual runtime::Chan<apiclient::TagsPayload> AddSource(const std::string& name) = 0;
};

// Makes the syncer, sets the subscription to every 60th tick and starts the syncer's task.
// `client` must not be null.
std::shared_ptr<Syncer> NewSyncer(uint64_t hostID, std::shared_ptr<polytick::Subscriber> subs,
                                  std::shared_ptr<apiclient::Client> client, std::string mode);

// Cleans keys and values (every character, a UTF-8 sequence or an invalid byte, other than an
// ASCII letter, a digit or one of . , : _ # - becomes "_"), drops tags with an empty key and keeps
// one tag per key: the one with the greatest value (byte-wise). The result is ordered by key.
std::vector<apiclient::Tag> cleanupTagNameValue(const std::vector<apiclient::Tag>& tags);

}  // namespace qx::tags
