// The owners of the C objects this package gets from libmongoc, libbson, c-ares and OpenSSL:
// one alias per type, each freeing its object with the one call that releases it.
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
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agents/proto/mongo/bsondoc/unique_bson.h"
#include "core/runtime/unique_handle.h"

namespace qx::mongoconnector {

// `P`, a pointer, released by `Free`.
template <class P, auto Free>
using FreedWith = runtime::UniqueHandle<P, runtime::FreeWith<Free>>;

// libbson documents: the one owner bsondoc gives them.
using bsondoc::UniqueBson;

using UniqueUri = FreedWith<mongoc_uri_t*, &mongoc_uri_destroy>;
using UniqueClient = FreedWith<mongoc_client_t*, &mongoc_client_destroy>;
using UniqueDatabase = FreedWith<mongoc_database_t*, &mongoc_database_destroy>;
using UniqueCollection = FreedWith<mongoc_collection_t*, &mongoc_collection_destroy>;
using UniqueCursor = FreedWith<mongoc_cursor_t*, &mongoc_cursor_destroy>;
using UniqueStream = FreedWith<mongoc_stream_t*, &mongoc_stream_destroy>;

using UniqueAresChannel = FreedWith<ares_channel, &ares_destroy>;
// What ares_parse_srv_reply allocated.
using UniqueSrvReply = FreedWith<ares_srv_reply*, &ares_free_data>;
// A name ares_expand_name wrote.
using UniqueAresString = FreedWith<char*, &ares_free_string>;

using UniqueBio = FreedWith<BIO*, &BIO_free>;
using UniqueX509 = FreedWith<X509*, &X509_free>;
using UniqueKey = FreedWith<EVP_PKEY*, &EVP_PKEY_free>;
// Memory OpenSSL allocated for the caller (OPENSSL_free is a macro: no address to take).
struct FreeOpenSsl {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using UniqueOpenSsl = runtime::UniqueHandle<T*, FreeOpenSsl>;

}  // namespace qx::mongoconnector
