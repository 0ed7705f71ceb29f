#include "core/ident/ident.h"

#include <openssl/evp.h>

namespace qx::ident {

uint64_t IDFromString(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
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
