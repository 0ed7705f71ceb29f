// A libmongoc stream that wraps another (what the driver's default initiator made: TCP, with
// TLS below when asked, so the bytes seen here are decrypted) and checks each reply message
// as it is read (wire.h), before the driver parses it: its layout, and that it answers the
// request written before it (the requests are followed as they are written). A message that
// fails makes the read fail: the driver then drops the connection, as for any broken one.
// The reason is kept in the `WireFault` given, which outlives the stream.
//
// Internal to this package; used by one task at a time, as the driver's streams are.
#pragma once

#include <mongoc/mongoc.h>

#include <string>

namespace qx::mongoconnector {

// What a client's checked streams report to it: the last reply refused on its connections,
// and how many of them are open (or being opened).
struct WireFault {
  std::string why;  // empty: none since the last Clear
  int open = 0;     // streams made and not yet destroyed
  void Clear() { why.clear(); }
};

// Takes ownership of `base`; never null. `tls`: the connection is encrypted below `base`.
mongoc_stream_t* NewCheckedStream(mongoc_stream_t* base, WireFault* fault, bool tls);

}  // namespace qx::mongoconnector
