#include "agents/proto/mongo/errcodes/errcodes.h"

#include <mongoc/mongoc.h>

#include <cstring>

namespace qx::errcodes {

int getMgoErrCodeFromText(std::string_view text) {
  static constexpr std::string_view kWord = "unauthorized";
  if (text.size() < kWord.size()) return -1;
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size()) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[j]) break;
      ++j;
    }
    if (j == kWord.size()) return kUnauthorized;
  }
  return -1;
}

int getMgoErrCode(const runtime::Error* error) {
  if (error == nullptr) return -1;
  if (error->code() == "13") return kUnauthorized;
  return getMgoErrCodeFromText(error->message());
}

int getMgoErrCode(const std::optional<runtime::Error>& error) {
  return getMgoErrCode(error ? &*error : nullptr);
}

int getMgoErrCode(const runtime::Status& status) { return getMgoErrCode(status.maybe_error()); }

int getMgoErrCode(const _bson_error_t* error) {
  if (error == nullptr) return -1;
  if (error->domain == 0 && error->code == 0 && error->message[0] == '\0') return -1;
  if ((error->domain == MONGOC_ERROR_SERVER || error->domain == MONGOC_ERROR_QUERY) &&
      error->code == static_cast<uint32_t>(kUnauthorized)) {
    return kUnauthorized;
  }
  return getMgoErrCodeFromText(
      std::string_view(error->message, strnlen(error->message, sizeof error->message)));
}

}  // namespace qx::errcodes
