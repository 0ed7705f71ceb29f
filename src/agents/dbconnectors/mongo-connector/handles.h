// The owners of the C objects this package gets from libmongoc, libbson and c-ares: one alias
// per type, each freeing its object with the one call that releases it (OpenSSL's objects have
// theirs in core/openssl).
//
//   UniqueBson cmd(bson_new_from_data(data, len));
//   bson_t reply;                                  // initialised by the call, on either outcome
//   mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, &reply, &error);
//   const UniqueBson owned(&reply);                // its buffer freed on every way out
//
// Internal to this package.
#pragma once

#include <ares.h>
#include <mongoc/mongoc.h>

#include "agents/proto/mongo/bsondoc/unique_bson.h"
#include "core/runtime/unique_handle.h"

namespace qx::mongoconnector {

// libbson documents: the one owner bsondoc gives them.
using bsondoc::UniqueBson;

using UniqueUri = runtime::UniqueHandle<mongoc_uri_t*, runtime::FreeWith<&mongoc_uri_destroy>>;
using UniqueClient =
    runtime::UniqueHandle<mongoc_client_t*, runtime::FreeWith<&mongoc_client_destroy>>;
using UniqueDatabase =
    runtime::UniqueHandle<mongoc_database_t*, runtime::FreeWith<&mongoc_database_destroy>>;
using UniqueCollection =
    runtime::UniqueHandle<mongoc_collection_t*, runtime::FreeWith<&mongoc_collection_destroy>>;
using UniqueCursor =
    runtime::UniqueHandle<mongoc_cursor_t*, runtime::FreeWith<&mongoc_cursor_destroy>>;
using UniqueStream =
    runtime::UniqueHandle<mongoc_stream_t*, runtime::FreeWith<&mongoc_stream_destroy>>;

using UniqueAresChannel = runtime::UniqueHandle<ares_channel, runtime::FreeWith<&ares_destroy>>;
// What ares_parse_srv_reply allocated.
using UniqueSrvReply = runtime::UniqueHandle<ares_srv_reply*, runtime::FreeWith<&ares_free_data>>;
// A name ares_expand_name wrote.
using UniqueAresString = runtime::UniqueHandle<char*, runtime::FreeWith<&ares_free_string>>;

}  // namespace qx::mongoconnector
