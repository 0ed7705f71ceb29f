// What a Cursor holds until it is finished: the driver's cursor, the database or collection it
// reads, and the lease of the connection it reads from. The client's operations fill it in.
//
// Internal to this package; one task at a time, as the Cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/dbconnectors/mongo-connector/pool.h"

namespace qx::mongoconnector {

struct Cursor::State {
  // Destroyed in the reverse order: the lease last, once nothing uses its client.
  std::optional<Lease> lease;
  UniqueDatabase database;
  UniqueCollection collection;
  UniqueCursor cursor;
  bool done = false;
  bool skip_invalid_texts = false;
  uint64_t skipped = 0;
  size_t bytes = 0;

  // The bytes of the driver's next document that is not passed over, valid until the next
  // call; none at the end. `sound` is tried on each document first: one it accepts (it must
  // accept only documents that Check passes) is not checked again.
  template <class Sound>
  DriverResult<std::optional<std::string_view>> Next(const Sound& sound);
  // A finished cursor gives its connection back at once.
  void Release();
};

}  // namespace qx::mongoconnector
