/*
 * Tests an error's code, then its message; getMgoErrCode turns that answer into a number.
 */
#include "agents/proto/mongo/errcodes/errcodes.h"

#include <string>

#include "core/gofmt/gofmt.h"

namespace qx::errcodes {

bool IsMgoErrUnauthorized(const runtime::Error& error, std::string_view text) {
  // Codes compare as whole strings, so "130" is not taken for 13.
  return error.code() == std::to_string(kUnauthorized) ||
         gofmt::ContainsFold(error.message(), text);
}

int getMgoErrCode(const runtime::Error* error) {
  return error != nullptr && IsMgoErrUnauthorized(*error) ? kUnauthorized : -1;
}

}  // namespace qx::errcodes
