// The owners of OpenSSL's objects: memory BIOs, certificates and their PEM lists, private keys,
// and memory OpenSSL allocates for its caller. Every package that reads certificates or keys
// owns them through these.
//
//   const openssl::UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
//   const openssl::UniqueX509Infos infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr,
//                                                               nullptr));   // freed with `infos`
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/runtime/unique_handle.h"

namespace qx::openssl {

namespace detail {
// The list and every entry in it.
inline void FreeX509Infos(STACK_OF(X509_INFO) * infos) {
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}
// OPENSSL_free is a macro: no address to take.
inline void FreeMemory(void* p) { OPENSSL_free(p); }
}  // namespace detail

using UniqueBio = runtime::UniqueHandle<BIO*, runtime::FreeWith<&BIO_free>>;
using UniqueX509 = runtime::UniqueHandle<X509*, runtime::FreeWith<&X509_free>>;
using UniqueX509Infos =
    runtime::UniqueHandle<STACK_OF(X509_INFO)*, runtime::FreeWith<&detail::FreeX509Infos>>;
using UniqueKey = runtime::UniqueHandle<EVP_PKEY*, runtime::FreeWith<&EVP_PKEY_free>>;
using UniqueDigestContext = runtime::UniqueHandle<EVP_MD_CTX*, runtime::FreeWith<&EVP_MD_CTX_free>>;
// Memory OpenSSL allocated for the caller.
template <class T>
using UniqueMemory = runtime::UniqueHandle<T*, runtime::FreeWith<&detail::FreeMemory>>;

}  // namespace qx::openssl
