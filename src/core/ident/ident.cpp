#include "core/ident/ident.h"

#include <openssl/evp.h>

#include "core/openssl/handles.h"

namespace qx::ident {
namespace {

// The digest fetched once: an implicit fetch by name, as EVP_md5() asks for, costs as much as
// hashing a short text.
const EVP_MD* Md5() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

}  // namespace

uint64_t IDFromString(std::string_view text) {
  // Each thread keeps its context, so that a text is hashed without an allocation.
  thread_local const openssl::UniqueDigestContext ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

uint64_t MalformedQueryID() {
  static const uint64_t id = IDFromString("malformed query");
  return id;
}

uint64_t EmptyTextID() {
  static const uint64_t id = IDFromString("");
  return id;
}

}  // namespace qx::ident
